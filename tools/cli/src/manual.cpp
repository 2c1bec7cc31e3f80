// Help examples and the manual page, generated from the same command definitions as --help.
#include <fmt/format.h>

#include <map>

#include "commands.hpp"

namespace varnel::cli {
namespace {

std::map<const CLI::App*, std::string>& examples() {
    static std::map<const CLI::App*, std::string> table;
    return table;
}

std::map<CLI::App*, std::function<void()>>& actions() {
    static std::map<CLI::App*, std::function<void()>> table;
    return table;
}

std::string indented(const std::string& text, const std::string& indent) {
    std::string out = indent;
    for (const char c : text) {
        out += c;
        if (c == '\n') out += indent;
    }
    return out;
}

std::string roff(std::string text) {
    std::string out;
    for (const char c : text) {
        if (c == '\\') {
            out += "\\e";
        } else if (c == '-') {
            out += "\\-";
        } else {
            out += c;
        }
    }
    return out;
}

std::string optionLine(const CLI::Option* option) {
    std::string name = option->get_name(true, true);
    if (option->get_type_size() != 0 && !option->get_positional())
        name += " " + option->get_type_name();
    return name;
}

void writeManual(const CLI::App& app, bool markdown) {
    const auto commands =
        app.get_subcommands([](const CLI::App* c) { return !c->get_group().empty(); });
    if (markdown) {
        fmt::print("# varnel(1)\n\n{}\n\n`varnel COMMAND [OPTIONS]`\n\n", app.get_description());
    } else {
        fmt::print(".TH VARNEL 1 \"\" \"varnel {}\" \"User Commands\"\n.SH NAME\nvarnel \\- {}\n",
                   VARNEL_VERSION_STRING, roff(app.get_description()));
        fmt::print(".SH SYNOPSIS\n.B varnel\n.I COMMAND\n[\\fIOPTIONS\\fR]\n.SH COMMANDS\n");
    }
    for (const CLI::App* command : commands) {
        if (command->get_name() == "manual") continue;
        if (markdown) {
            fmt::print("## varnel {}\n\n{}\n\n", command->get_name(), command->get_description());
        } else {
            fmt::print(".SS \"varnel {}\"\n{}\n", command->get_name(),
                       roff(command->get_description()));
        }
        for (const CLI::Option* option : command->get_options()) {
            if (option->get_name() == "--help" || option->get_name() == "-h,--help") continue;
            if (markdown) {
                fmt::print("- `{}`: {}\n", optionLine(option), option->get_description());
            } else {
                fmt::print(".TP\n.B {}\n{}\n", roff(optionLine(option)),
                           roff(option->get_description()));
            }
        }
        const std::string example = exampleOf(*command);
        if (markdown) {
            fmt::print("\nExample:\n\n```\n{}\n```\n\n", example);
        } else if (!example.empty()) {
            fmt::print(".PP\nExample:\n.nf\n{}\n.fi\n", roff(example));
        }
    }
    const char* exitStatus =
        "0 done; 1 the reader or the tag refused; 2 bad arguments; 3 no usable answer from the "
        "reader "
        "(not there, time-out, CRC error, wrong echo); 4 interrupted part-way";
    if (markdown) {
        fmt::print("## Exit status\n\n{}\n", exitStatus);
    } else {
        fmt::print(".SH EXIT STATUS\n{}\n", roff(exitStatus));
    }
}

}  // namespace

void setExample(CLI::App& command, const std::string& example) {
    examples()[&command] = example;
    const std::string footer = command.get_footer();
    command.footer((footer.empty() ? "" : footer + "\n") + "Example:\n" + indented(example, "  "));
}

std::string exampleOf(const CLI::App& command) {
    const auto found = examples().find(&command);
    return found == examples().end() ? "" : found->second;
}

void onRun(CLI::App* command, std::function<void()> action) {
    actions()[command] = std::move(action);
}

bool runChosen(const CLI::App& app) {
    for (auto& [command, action] : actions()) {
        if (command->parsed() && command->get_parent() == &app) {
            action();
            return true;
        }
    }
    return false;
}

void addManualCommand(CLI::App& app) {
    static bool markdown = false;
    auto* manual =
        app.add_subcommand("manual", "Print the manual page (roff, or Markdown with --markdown)");
    manual->add_flag("--markdown", markdown, "Markdown instead of roff");
    setExample(*manual, "varnel manual | man -l -");
    onRun(manual, [&app] { writeManual(app, markdown); });
}

}  // namespace varnel::cli
