// orvex: the command-line tool. main() parses the line and hands it to the
// command; each command lives in commands.cpp or serve.cpp.
#include <cstdio>
#include <map>

#include "cli.h"

int main(int argc, char** argv) {
    cli::Options options;
    if (!cli::parseOptions(argc, argv, &options)) return cli::kExitUsage;
    if (options.help || options.command.empty() || options.command == "help") {
        std::fputs(cli::helpText(options.command).c_str(), options.command.empty() && !options.help ? stderr : stdout);
        return options.help || options.command == "help" ? cli::kExitOk : cli::kExitUsage;
    }
    static const std::map<std::string, int (*)(const cli::Options&)> commands = {
        {"list", cli::runList},   {"info", cli::runInfo},   {"get", cli::runGet},
        {"set", cli::runSet},     {"watch", cli::runWatch}, {"pd-log", cli::runPdLog},
        {"ports", cli::runPorts}, {"serve", cli::runServe}, {"names", cli::runNames}};
    auto it = commands.find(options.command);
    if (it == commands.end())
        return cli::reportMessage("unknown command '" + options.command + "' (see orvex --help)", cli::kExitUsage);
    return it->second(options);
}
