// The "--verify" and "--repair" commands: the updater's verify and repair with a command line's
// output and exit status.
#pragma once

#include <iosfwd>

#include "core/context.h"
#include "updater/updater.h"

namespace commands {

// The "--verify" (repair false) and "--repair" commands on an updater set up as the launcher's:
// each differing file on out as "path: reason" and a summary line; progress, at most a few lines
// a second, and errors on err. Gives the exit status: for verify 0 when every file matches, 1 when
// one differs, 2 when the check could not be made; for repair 0 when every repairable file was
// put back (or none differed), 1 otherwise.
int RunVerifyCommand(const core::Context& ctx, const updater::Updater& u, bool repair, std::ostream& out,
                     std::ostream& err);

}  // namespace commands
