/*
 * Turns the command line into a Cli record, or prints help, the version or a usage error and
 * yields an exit status instead. parse_cli builds a fresh Definition, whose constructor creates
 * the subcommands and binds each option to one of its fields, and rewrites the arguments before
 * CLI11 parses them. After a successful parse, Definition::result reads the fields of the parsed
 * subcommand. The help subcommand prints through the same HelpFormatter that the -h flag uses. A
 * parse error is reworded by describe and followed by the usage line of the subcommand that was
 * reached.
 */
#include "main/cli.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/text.hpp"

namespace korvel::main {
namespace {

constexpr const char* program_name = "korvel-sync-server";
constexpr const char* version_line = "korvel-sync-server 0.1.0";
constexpr const char* about = "Korvel独立同步服务（自托管的端到端加密同步服务器）";

// CLI11 validators: returning an empty string accepts the value, and any other text becomes the
// error message.
std::string refuse_empty_path(const std::string& value) { return value.empty() ? "the path must not be empty" : ""; }

std::string refuse_invalid_utf8(const std::string& value) {
  return support::is_valid_utf8(value) ? "" : "invalid UTF-8 in the value";
}

// Help in the layout the operators know: sections for arguments, commands and options, each
// option with its value name and "[default: X]".
class HelpFormatter final : public CLI::FormatterBase {
 public:
  // Builds the page from the description, the usage line and up to three sections, leaving out any
  // section without rows; `name` is the displayed command, e.g. "korvel-sync-server init", and the
  // format mode is ignored.
  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode) const override {
    std::string out;
    if (!app->get_description().empty()) out += app->get_description() + "\n\n";
    out += usage(app, name);

    const auto positionals = app->get_options([](const CLI::Option* o) { return o->get_positional(); });
    if (!positionals.empty()) {
      std::vector<Row> rows;
      for (const auto* o : positionals) rows.push_back({positional_usage(o), description(o)});
      out += section("Arguments", rows);
    }

    // Only named subcommands are listed; "help" is one of them, so it shows among the commands.
    const auto subcommands = app->get_subcommands([](const CLI::App* s) { return !s->get_name().empty(); });
    if (!subcommands.empty()) {
      std::vector<Row> rows;
      for (const auto* s : subcommands) rows.push_back({s->get_name(), s->get_description()});
      out += section("Commands", rows);
    }

    auto options = app->get_options([](const CLI::Option* o) { return o->nonpositional(); });
    // Options that take values first, then the flags (help, version), as the help has always read.
    std::stable_partition(options.begin(), options.end(),
                          [](const CLI::Option* o) { return o->get_expected_min() > 0; });
    if (!options.empty()) {
      std::vector<Row> rows;
      for (const auto* o : options) rows.push_back({option_usage(o), description(o)});
      out += section("Options", rows);
    }
    return out;
  }

  // Also used on the error path with the subcommand reached; for the root this gives "Usage:
  // korvel-sync-server [OPTIONS] [COMMAND]", since it has --data-dir but no positionals.
  static std::string usage(const CLI::App* app, const std::string& name) {
    std::string line = "Usage: " + name;
    if (!app->get_options([](const CLI::Option* o) { return o->nonpositional(); }).empty()) line += " [OPTIONS]";
    for (const auto* o : app->get_options([](const CLI::Option* o) { return o->get_positional(); })) {
      const std::string value = positional_usage(o);
      // A required positional shows as <NAME> and an optional one as [NAME], so help's topic reads
      // " [COMMAND]" while restore's file reads " <FILE>".
      line += o->get_required() ? " " + value : " [" + o->get_type_name() + "]";
    }
    if (!app->get_subcommands([](const CLI::App* s) { return !s->get_name().empty(); }).empty()) {
      line += " [COMMAND]";
    }
    return line + "\n";
  }

 private:
  struct Row {
    std::string left;
    std::string right;
  };

  static std::string positional_usage(const CLI::Option* o) { return "<" + o->get_type_name() + ">"; }

  // Short names come first, each followed by ", "; without one, four spaces keep long names
  // aligned, e.g. "-h, --help" and "    --data-dir <DATA_DIR>". Only options that take a value get
  // a value name.
  static std::string option_usage(const CLI::Option* o) {
    std::string names;
    for (const auto& s : o->get_snames()) names += "-" + s + ", ";
    if (names.empty()) names = "    ";
    bool first = true;
    for (const auto& l : o->get_lnames()) {
      if (!first) names += ", ";
      names += "--" + l;
      first = false;
    }
    if (o->get_expected_min() > 0) names += " <" + o->get_type_name() + ">";
    return names;
  }

  static std::string description(const CLI::Option* o) {
    std::string text = o->get_description();
    if (!o->get_default_str().empty()) {
      if (!text.empty()) text += ' ';
      text += "[default: " + o->get_default_str() + "]";
    }
    return text;
  }

  // The right column starts two spaces past the widest left cell: with left cells of 6 and 10
  // characters, the first is padded with 6 spaces and the second with 2. A row without a
  // description ends right after its left cell.
  static std::string section(const std::string& title, const std::vector<Row>& rows) {
    std::size_t width = 0;
    for (const auto& r : rows) width = std::max(width, r.left.size());
    std::string out = "\n" + title + ":\n";
    for (const auto& r : rows) {
      out += "  " + r.left;
      if (!r.right.empty()) out += std::string(width - r.left.size() + 2, ' ') + r.right;
      out += '\n';
    }
    return out;
  }
};

// The definition with the variables its options fill. Built afresh for every parse.
struct Definition {
  // The index order of every array below follows the commands table: 0 run, 1 init, 2 check, 3
  // backup, 4 restore. The constructor and result() both rely on it.
  static constexpr std::size_t subcommand_count = 5;

  CLI::App app;
  std::string data_dir = default_data_dir().native();
  std::array<CLI::App*, subcommand_count> subcommands{};
  // Each subcommand binds its own --data-dir to its own string. These strings start empty, so
  // result() checks the option's count, not the string, to see whether one was given.
  std::array<CLI::Option*, subcommand_count> sub_data_dir_options{};
  std::array<std::string, subcommand_count> sub_data_dirs;
  // These initial values also serve as the displayed defaults, since add_text shows the field's
  // value at the time it is bound.
  setup::Init init{"sqlite", "KORVEL_DATABASE_URL", "127.0.0.1:8787", "http://127.0.0.1:8787", "admin"};
  std::string restore_file;
  std::string restore_database = "sqlite";
  std::string restore_database_url_env = "KORVEL_DATABASE_URL";
  CLI::App* help = nullptr;
  std::string help_topic;

  // Options hold references to these fields, and the help check captures `this`, so the object has
  // to stay where it was constructed.
  explicit Definition(std::string name) : app(about, std::move(name)) {
    auto formatter = std::make_shared<HelpFormatter>();
    app.formatter(formatter);
    app.set_help_flag("-h,--help", "Print help");
    app.set_version_flag("-V,--version", version_line, "Print version");
    // At most one subcommand per invocation; none at all is also accepted and leaves the command
    // empty.
    app.require_subcommand(0, 1);
    add_data_dir(app, data_dir);

    // check and backup have no description, so their rows in the Commands section end after the
    // name.
    static constexpr std::array<std::pair<const char*, const char*>, subcommand_count> commands{{
        {"run", "Start HTTP service; unconfigured instances open a local setup wizard on port 8788"},
        {"init", "Initialize a fresh instance. Password is read from stdin, never an argument"},
        {"check", ""},
        {"backup", ""},
        {"restore", "Restore a portable backup into a NEW data directory / EMPTY PostgreSQL database"},
    }};
    for (std::size_t i = 0; i < subcommand_count; ++i) {
      subcommands[i] = app.add_subcommand(commands[i].first, commands[i].second);
    }

    CLI::App* init_app = subcommands[1];
    add_text(*init_app, "--database", "DATABASE", init.database);
    add_text(*init_app, "--database-url-env", "DATABASE_URL_ENV", init.database_url_env);
    add_text(*init_app, "--listen", "LISTEN", init.listen);
    add_text(*init_app, "--public-url", "PUBLIC_URL", init.public_url);
    add_text(*init_app, "--admin", "ADMIN", init.admin);

    CLI::App* restore_app = subcommands[4];
    restore_app->add_option("FILE", restore_file)->type_name("FILE")->required()->check(refuse_empty_path);
    add_text(*restore_app, "--database", "DATABASE", restore_database);
    add_text(*restore_app, "--database-url-env", "DATABASE_URL_ENV", restore_database_url_env);

    // The data directory is global: every subcommand accepts it after its name too.
    for (std::size_t i = 0; i < subcommand_count; ++i) {
      sub_data_dir_options[i] = add_data_dir(*subcommands[i], sub_data_dirs[i]);
    }

    // Added after the loops, so "help" has no --data-dir and no slot in the arrays; result() never
    // looks at it.
    help = app.add_subcommand("help", "Show the help of the program or of one command");
    // The check runs during the parse, when every subcommand exists, so any of the five commands
    // or "help" itself is a valid topic.
    help->add_option("COMMAND", help_topic)->type_name("COMMAND")->check([this](const std::string& topic) {
      const bool known = !app.get_subcommands([&topic](const CLI::App* s) { return s->get_name() == topic; }).empty();
      return known ? std::string() : "unrecognized subcommand '" + topic + "'";
    });
  }

  // The default given here is display text only. The root's bound string already holds the
  // default, while a subcommand's string stays empty until the option is given.
  static CLI::Option* add_data_dir(CLI::App& target, std::string& value) {
    return target.add_option("--data-dir", value)
        ->type_name("DATA_DIR")
        ->default_str(default_data_dir().native())
        ->check(refuse_empty_path);
  }

  static void add_text(CLI::App& target, const char* name, const char* value_name, std::string& value) {
    target.add_option(name, value)->type_name(value_name)->default_str(value)->check(refuse_invalid_utf8);
  }

  // The innermost subcommand the parser reached, for the usage line of an error.
  std::pair<const CLI::App*, std::string> reached() const {
    // Only the first parsed subcommand matters, since require_subcommand allows at most one.
    const auto parsed = app.get_subcommands();
    if (parsed.empty()) return {&app, app.get_name()};
    return {parsed.front(), app.get_name() + " " + parsed.front()->get_name()};
  }

  // The parser lists surplus arguments last first; name the first one instead, and call a stray
  // word in place of the subcommand what it is.
  std::string describe(const CLI::ParseError& error) const {
    // Errors other than surplus arguments keep CLI11's own message.
    if (dynamic_cast<const CLI::ExtrasError*>(&error) == nullptr) return error.what();
    std::vector<const CLI::App*> apps{&app};
    for (const auto* sub : app.get_subcommands()) apps.push_back(sub);
    for (const auto* candidate : apps) {
      const auto surplus = candidate->remaining(false);
      if (surplus.empty()) continue;
      const std::string& first = surplus.front();
      // A word counts as a misspelt subcommand only when no subcommand was parsed and it does not
      // start with "-". So "serve" gives "unrecognized subcommand 'serve'", while "run extra"
      // gives "unexpected argument 'extra' found".
      if (candidate == &app && apps.size() == 1 && !first.starts_with("-")) {
        return "unrecognized subcommand '" + first + "'";
      }
      return "unexpected argument '" + first + "' found";
    }
    return error.what();
  }

  Cli result() const {
    Cli cli{data_dir, std::nullopt};
    for (std::size_t i = 0; i < subcommand_count; ++i) {
      if (subcommands[i]->parsed()) {
        // A --data-dir given after the subcommand name overrides the root one; otherwise the root
        // value, default or given, stays.
        if (sub_data_dir_options[i]->count() > 0) cli.data_dir = sub_data_dirs[i];
        switch (i) {
          case 0:
            cli.command = RunCommand{};
            break;
          case 1:
            cli.command = init;
            break;
          case 2:
            cli.command = CheckCommand{};
            break;
          case 3:
            cli.command = BackupCommand{};
            break;
          case 4:
            cli.command = backup::Restore{restore_file, restore_database, restore_database_url_env};
            break;
        }
      }
    }
    return cli;
  }
};

// The basename of argv[0], e.g. "/usr/bin/korvel-sync-server" becomes "korvel-sync-server". A
// missing or empty argv[0], or one ending in a slash, whose filename is empty, falls back to
// program_name.
std::string usage_name(int argc, const char* const* argv) {
  if (argc < 1 || argv[0] == nullptr || *argv[0] == '\0') return program_name;
  std::string name = std::filesystem::path(argv[0]).filename().native();
  return name.empty() ? program_name : name;
}

}  // namespace

const std::filesystem::path& default_data_dir() {
  static const std::filesystem::path path("/var/lib/korvel-sync");
  return path;
}

std::variant<Cli, int> parse_cli(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  // Kept on the heap so that the fields its options refer to stay in place.
  auto definition = std::make_unique<Definition>(usage_name(argc, argv));
  CLI::App& app = definition->app;
  // The parser reads "--name=" as "--name" without a value and takes the next word for it, so
  // "--data-dir= check" would serve from ./check; spelt as an empty value it meets the checks.
  // CLI11 takes the arguments last first.
  std::vector<std::string> args;
  for (int i = argc - 1; i >= 1; --i) {
    std::string arg = argv[i];
    // Matches "--name=" with a non-empty name, where the first "=" is the last character.
    // "--data-dir=" is pushed as "" then "--data-dir", so reading back to front sees "--data-dir"
    // followed by an empty value. "--=" is too short, and "--a=b=" does not match.
    const bool empty_joined_value = arg.starts_with("--") && arg.size() > 3 && arg.find('=') == arg.size() - 1;
    if (empty_joined_value) {
      args.emplace_back();
      arg.pop_back();
    }
    args.push_back(std::move(arg));
  }
  try {
    app.parse(std::move(args));
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return 0;
  } catch (const CLI::CallForVersion& version) {
    out << version.what() << '\n';
    return 0;
  } catch (const CLI::ParseError& error) {
    // The usage line shown is that of the subcommand the parse had reached, not always the root's.
    const auto [where, name] = definition->reached();
    err << "error: " << definition->describe(error) << "\n\n"
        << HelpFormatter::usage(where, name) << "\nFor more information, try '--help'.\n";
    // Usage errors exit with 2; help and version exit with 0.
    return 2;
  }

  if (definition->help->parsed()) {
    // The topic's check guarantees that get_subcommand finds it. "help init" prints init's help
    // titled "korvel-sync-server init".
    const CLI::App* topic = definition->help_topic.empty() ? &app : app.get_subcommand(definition->help_topic);
    std::string name = app.get_name();
    if (topic != &app) name += " " + topic->get_name();
    out << app.get_formatter()->make_help(topic, name, CLI::AppFormatMode::Normal);
    return 0;
  }
  return definition->result();
}

}  // namespace korvel::main
