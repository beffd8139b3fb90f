/*
 * Defines the shared error values that the header declares, so that code throwing one and code
 * catching it compare against the same object. They are set up during static initialization, so
 * static objects in other source files can't rely on them being ready.
 */
#include "internal/domain/update/update.h"

namespace kestrune::domain::update {

// Newest throws this for an empty list and also when none of the listed tags parses.
const errors::Error ErrNoReleaseFound = errors::New("no release found");
// Thrown by ParseVersion; IsNewer and Newest catch it through tryParse and treat the version as
// unusable.
const errors::Error errInvalidVersion = errors::New("invalid version");
const errors::Error ErrReleaseFeedUnavailable = errors::New("release feed unavailable");
const errors::Error errBrowserUpdatesNeedLinux = errors::New("Browser updates need Linux with systemd.");
const errors::Error errBrowserUpdatesNeedSystemd =
    errors::New("Browser updates need systemd, which this machine is not running.");
const errors::Error errRunAsRoot = errors::New("Run this command as root, for example with sudo.");
const errors::Error ErrServiceNotFound =
    errors::New("Could not find the Kestrune service. Pass --service, --binary and --data-dir.");
const errors::Error ErrDataDirNotFound = errors::New("Could not find the data directory. Pass --data-dir.");
const errors::Error errInvalidPort = errors::New("The port must be a number between 1 and 65535.");
const errors::Error ErrCannotApplyUpdates = errors::New("this server cannot apply updates");
const errors::Error ErrUpdateJobRunning = errors::New("an update job is already running or ready");
const errors::Error ErrNothingToUpdate = errors::New("there is nothing to update");
const errors::Error ErrUpdateCannotBeDownloaded = errors::New("the update cannot be downloaded");
const errors::Error ErrRestartPending = errors::New("a restart is already pending or running");
const errors::Error ErrRestartMismatch = errors::New("the requested restart does not match the current state");
const errors::Error ErrNoRestartRequest = errors::New("there is no restart request");
// SymlinkError matches this value while its own message names the path.
const errors::Error errSymbolicLink = errors::New("a symbolic link was found where a regular file is required");
// Covers a malformed tag as well as a valid one that isn't newer.
const errors::Error errInvalidRestartVersion = errors::New("the restart request names an invalid version");
const errors::Error ErrHelperNeedsLinux = errors::New("the privileged helper needs Linux");

}  // namespace kestrune::domain::update
