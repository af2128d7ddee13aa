// A root command that holds the conversion commands as "deb2ostree import|merge" and
// "deb2ostree remove pkg|src", so that tests drive them from the command line. Built, never
// installed.
#include <string>
#include <vector>

#include "internal/subcmd/deb2ostree/deb2ostree.h"
#include "pkg/base/format.h"
#include "pkg/cli/cli.h"

int main(int argc, char** argv) {
    vt::cli::Command root("deb2ostree");
    root.shortHelp = "Convert Debian packages into OSTree package branches";
    root.silenceErrors = true;
    root.silenceUsage = true;
    root.addCommand(vt::deb2ostree::NewImportCommand());
    root.addCommand(vt::deb2ostree::NewMergeCommand());
    vt::cli::Command& remove = root.addCommand("remove");
    remove.shortHelp = "Remove packages or sources";
    remove.addCommand(vt::deb2ostree::NewRemovePkgCommand());
    remove.addCommand(vt::deb2ostree::NewRemoveSrcCommand());
    std::vector<std::string> args(argv + 1, argv + argc);
    if (auto r = root.execute(args); !r) {
        vt::printErr("Error: %s\n", r.error().text());
        return 1;
    }
    return 0;
}
