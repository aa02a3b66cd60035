/*
 * Runs the `init` command from the terminal. It refuses an instance whose config.json is already
 * readable, then builds a configuration from the defaults and the command-line options and
 * validates it. Next it asks for the administrator password on a blocking thread and refuses a
 * data directory whose lock a running service holds. Finally it hands everything to
 * initialize_instance and prints the admin address.
 */
#include "setup/init_command.hpp"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "setup/initialize.hpp"
#include "setup/instance_files.hpp"
#include "setup/password_prompt.hpp"
#include "support/blocking.hpp"
#include "support/data_dir_lock.hpp"
#include "support/failure.hpp"
#include "support/text.hpp"

namespace korvel::setup {

namespace {

constexpr std::string_view password_prompt = "请输入管理员密码并回车（非交互安装可使用标准输入）：\n";

config::Config config_from(const Init& options) {
  config::Config config = config::default_config();
  config.listen = options.listen;
  config.public_url = options.public_url;
  config.database = options.database;
  // The option names an environment variable; the database URL is read from that variable, not
  // taken from the option text.
  config.database_url = config::database_url_from_env(options.database_url_env);
  return config;
}

}  // namespace

boost::asio::awaitable<void> init_command(std::filesystem::path data_dir, Init options) {
  if (status_readable(config_path(data_dir))) throw support::Failure("已经配置，不覆盖已有实例");
  const config::Config config = config_from(options);
  // Options are checked before the prompt, so bad options fail before anyone types a password.
  config::validate_config(config);

  auto ask = [] { return prompt_password_line(password_prompt); };
  // The prompt blocks on standard input, so it runs off the coroutine's thread.
  std::string password = co_await support::run_blocking(std::move(ask));
  // Not beside a service. Another init beside this one is not refused: the pending record
  // settles which of the two makes the instance.
  auto probe = [&data_dir] { support::DataDirLock::refuse_if_held(data_dir); };
  co_await support::run_blocking(std::move(probe));
  nlohmann::json admin = {{"name", options.admin}, {"password", std::move(password)}};
  co_await initialize_instance(data_dir, config, std::move(admin));

  // Trailing slashes of public_url are removed first, so a URL ending in "/" still yields a single
  // "/" before "admin".
  const std::string line = "初始化完成：" + support::strip_trailing_slashes(config.public_url) + "/admin\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace korvel::setup
