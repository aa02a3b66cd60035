/*
 * Tests parse_cli through parse, which prepends a program path and captures both output streams. A
 * usage error yields 2 with nothing on standard output, and help or version yields 0 with the text
 * on standard output. Otherwise the result is a Cli whose data_dir and command hold the parsed
 * values or their defaults.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "main/cli.hpp"

namespace korvel::main {
namespace {

// result holds either the parsed Cli or an exit code, so each test checks which alternative it got
// before reading it.
struct Outcome {
  std::variant<Cli, int> result;
  std::string out;
  std::string err;
};

Outcome parse(std::vector<std::string> args) {
  // argv[0] is added as a shell would pass it; only the words after it are parsed as arguments.
  args.insert(args.begin(), "/usr/bin/korvel-sync-server");
  std::vector<const char*> argv;
  // The c_str pointers stay valid because args is not changed after this loop.
  for (const auto& a : args) argv.push_back(a.c_str());
  std::ostringstream out, err;
  auto result = parse_cli(static_cast<int>(argv.size()), argv.data(), out, err);
  return {std::move(result), out.str(), err.str()};
}

TEST(CliTest, UsageErrorsExitTwoWithUsageOnStandardError) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // what the first line must say
  };
  // message must appear in the first line of the error. A bare option name marks an option left
  // without its value.
  const Case cases[] = {
      {{"start"}, "unrecognized subcommand 'start'"},
      {{"check", "--version"}, "unexpected argument '--version' found"},
      {{"check", "--listen", "127.0.0.1:1"}, "unexpected argument '--listen' found"},
      {{"backup", "--database", "sqlite"}, "unexpected argument '--database' found"},
      {{"restore"}, "FILE is required"},
      {{"restore", ""}, "FILE: the path must not be empty"},
      {{"restore", "a", "b"}, "unexpected argument 'b' found"},
      {{"--data-dir", ""}, "--data-dir: the path must not be empty"},
      {{"check", "--data-dir="}, "--data-dir"},
      // An empty value written with "=" is that empty value, never the word after it.
      {{"--data-dir=", "check"}, "--data-dir: the path must not be empty"},
      {{"--data-dir=", "run"}, "--data-dir: the path must not be empty"},
      {{"check", "--data-dir=", "x"}, "--data-dir: the path must not be empty"},
      {{"init", "--admin"}, "--admin"},
      {{"init", "--admin", "\xff"}, "--admin: invalid UTF-8 in the value"},
      {{"restore", "f", "--database", "\xc3("}, "--database: invalid UTF-8 in the value"},
      {{"run", "check"}, "unexpected argument 'check' found"},
      {{"--unknown"}, "unexpected argument '--unknown' found"},
      {{"help", "start"}, "unrecognized subcommand 'start'"},
  };
  for (const auto& c : cases) {
    const auto o = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<int>(o.result)) << c.message;
    EXPECT_EQ(std::get<int>(o.result), 2) << c.message;
    EXPECT_TRUE(o.out.empty()) << c.message;
    // The error must start with "error: ", and later lines must hold the usage line and a hint to
    // --help.
    EXPECT_EQ(o.err.rfind("error: ", 0), 0u) << o.err;
    EXPECT_NE(o.err.substr(0, o.err.find('\n')).find(c.message), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("\nUsage: korvel-sync-server"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("--help"), std::string::npos) << o.err;
  }
}

TEST(CliTest, ValuesReachTheRecords) {
  // With no arguments, the default data directory is used and no command is set.
  auto o = parse({});
  auto cli = std::get<Cli>(o.result);
  EXPECT_EQ(cli.data_dir, "/var/lib/korvel-sync");
  EXPECT_FALSE(cli.command.has_value());

  // The global --data-dir is accepted both before and after the subcommand.
  cli = std::get<Cli>(parse({"--data-dir", "d1", "run"}).result);
  EXPECT_EQ(cli.data_dir, "d1");
  EXPECT_TRUE(std::holds_alternative<RunCommand>(*cli.command));

  cli = std::get<Cli>(parse({"check", "--data-dir", "d2"}).result);
  EXPECT_EQ(cli.data_dir, "d2");
  EXPECT_TRUE(std::holds_alternative<CheckCommand>(*cli.command));

  // Not UTF-8 is fine in a path.
  cli = std::get<Cli>(parse({"--data-dir=\xff", "backup"}).result);
  // native() compares raw bytes. A path is not required to be UTF-8, while values such as --admin
  // and --database are.
  EXPECT_EQ(cli.data_dir.native(), "\xff");
  EXPECT_TRUE(std::holds_alternative<BackupCommand>(*cli.command));

  cli = std::get<Cli>(parse({"init"}).result);
  const auto& defaults = std::get<setup::Init>(*cli.command);
  EXPECT_EQ(defaults.database, "sqlite");
  EXPECT_EQ(defaults.database_url_env, "KORVEL_DATABASE_URL");
  EXPECT_EQ(defaults.listen, "127.0.0.1:8787");
  EXPECT_EQ(defaults.public_url, "http://127.0.0.1:8787");
  EXPECT_EQ(defaults.admin, "admin");

  // A separate empty word after --admin is taken as its value, giving an empty admin name.
  cli = std::get<Cli>(parse({"init", "--database", "postgres", "--database-url-env", "PG", "--listen", "[::1]:9",
                             "--public-url", "https://x", "--admin", ""})
                          .result);
  const auto& given = std::get<setup::Init>(*cli.command);
  EXPECT_EQ(given.database, "postgres");
  EXPECT_EQ(given.database_url_env, "PG");
  EXPECT_EQ(given.listen, "[::1]:9");
  EXPECT_EQ(given.public_url, "https://x");
  EXPECT_EQ(given.admin, "");

  // The same empty value written with "=" leaves the next option to itself.
  const auto joined =
      std::get<setup::Init>(*std::get<Cli>(parse({"init", "--admin=", "--listen", "0.0.0.0:1"}).result).command);
  EXPECT_EQ(joined.admin, "");
  EXPECT_EQ(joined.listen, "0.0.0.0:1");

  // Options and the FILE positional may be interleaved, and a --data-dir given after them still
  // applies.
  cli = std::get<Cli>(parse({"restore", "--database", "postgres", "b.jsonl.gz", "--data-dir", "new"}).result);
  EXPECT_EQ(cli.data_dir, "new");
  const auto& restore = std::get<backup::Restore>(*cli.command);
  EXPECT_EQ(restore.file, "b.jsonl.gz");
  EXPECT_EQ(restore.database, "postgres");
  EXPECT_EQ(restore.database_url_env, "KORVEL_DATABASE_URL");
}

TEST(CliTest, HelpAndVersionGoToStandardOutput) {
  auto o = parse({"--version"});
  EXPECT_EQ(std::get<int>(o.result), 0);
  EXPECT_EQ(o.out, "korvel-sync-server 0.1.0\n");
  EXPECT_EQ(std::get<int>(parse({"-V"}).result), 0);

  o = parse({"--help"});
  EXPECT_EQ(std::get<int>(o.result), 0);
  EXPECT_TRUE(o.err.empty());
  EXPECT_EQ(o.out.rfind("Korvel独立同步服务（", 0), 0u);
  EXPECT_NE(o.out.find("Usage: korvel-sync-server [OPTIONS] [COMMAND]\n"), std::string::npos);
  EXPECT_NE(o.out.find("      --data-dir <DATA_DIR>  [default: /var/lib/korvel-sync]\n"), std::string::npos);
  const char* listed[] = {
      "  run      Start HTTP service; unconfigured instances open a local setup wizard on port 8788\n",
      "  init     Initialize a fresh instance. Password is read from stdin, never an argument\n",
      "  check\n",
      "  backup\n",
      "  restore  Restore a portable backup into a NEW data directory / EMPTY PostgreSQL database\n",
  };
  // Each subcommand line must appear in this order: every search starts at the previous match.
  std::size_t at = 0;
  for (const char* line : listed) {
    const auto found = o.out.find(line, at);
    EXPECT_NE(found, std::string::npos) << line;
    at = found;
  }
  // A bare help prints the same text as --help.
  EXPECT_EQ(parse({"help"}).out, o.out);

  o = parse({"help", "restore"});
  EXPECT_EQ(std::get<int>(o.result), 0);
  // "help restore" and "restore --help" must print identical text.
  EXPECT_EQ(o.out, parse({"restore", "--help"}).out);
  EXPECT_NE(o.out.find("Usage: korvel-sync-server restore [OPTIONS] <FILE>\n"), std::string::npos);
  EXPECT_NE(o.out.find("--database-url-env <DATABASE_URL_ENV>  [default: KORVEL_DATABASE_URL]\n"), std::string::npos);

  o = parse({"init", "-h"});
  // -h works like --help for a subcommand and shows that subcommand's defaults.
  EXPECT_NE(o.out.find("--public-url <PUBLIC_URL>              [default: http://127.0.0.1:8787]\n"), std::string::npos);
}

}  // namespace
}  // namespace korvel::main
