#pragma once
// The records of every table with their decoders and statements, one header per table.
#include "db/bundles.hpp"
#include "db/events.hpp"
#include "db/meta.hpp"
#include "db/sessions.hpp"
#include "db/users.hpp"
