#pragma once
// The handlers of the admin table, one group per file (admin_<group>.cpp).
#include "api/routes.hpp"

namespace korvel::api {

Reply handle_admin_status(const RouteCall& call);
Reply handle_admin_settings(const RouteCall& call);
Reply handle_admin_users(const RouteCall& call);
Reply handle_admin_user_create(const RouteCall& call);
// Every route of one account; the rest of the path is "{id}" or "{id}/{action}".
Reply handle_admin_user_route(const RouteCall& call);
Reply handle_admin_events(const RouteCall& call);
Reply handle_admin_tls_import(const RouteCall& call);
Reply handle_admin_tls_self_signed(const RouteCall& call);
// The backup files and the state of the backup job; starting a job (admin_backups.cpp).
Reply handle_admin_backups(const RouteCall& call);
Reply handle_admin_backup_start(const RouteCall& call);

}  // namespace korvel::api
