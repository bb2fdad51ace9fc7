// orvex: the command-line tool. main() parses the line and hands it to the
// command the table (options.cpp) names; each command lives in commands.cpp
// or serve.cpp.
#include <cstdio>

#include "cli.h"

int main(int argc, char** argv) {
    cli::Options options;
    if (!cli::parseOptions(argc, argv, &options)) return cli::kExitUsage;
    if (options.version) {
        std::printf("orvex %s\n", aVersion_GetString());
        return cli::kExitOk;
    }
    if (options.man || options.bashCompletion) {
        std::fputs(options.man ? cli::manPage().c_str() : cli::bashCompletion().c_str(), stdout);
        return cli::kExitOk;
    }
    if (options.command == "help") {
        std::string about = options.args.empty() ? std::string() : options.args[0];
        if (!about.empty() && !cli::findCommand(about))
            return cli::reportMessage("unknown command '" + about + "' (see orvex --help)", cli::kExitUsage);
        std::fputs(cli::helpText(about).c_str(), stdout);
        return cli::kExitOk;
    }
    if (options.help || options.command.empty()) {
        // --help after an unknown command still helps, with the whole text.
        std::string about = cli::findCommand(options.command) ? options.command : std::string();
        std::fputs(cli::helpText(about).c_str(), options.help ? stdout : stderr);
        return options.help ? cli::kExitOk : cli::kExitUsage;
    }
    const cli::CommandInfo* command = cli::findCommand(options.command);
    if (!command) {
        std::string near;
        for (const cli::CommandInfo* c : cli::commandTable())
            if (cli::editDistance(options.command, c->name) <= 2) near = c->name;
        return cli::reportMessage("unknown command '" + options.command + "'" +
                                      (near.empty() ? "" : " (did you mean " + near + "?)") + " (see orvex --help)",
                                  cli::kExitUsage);
    }
    return command->run(options);
}
