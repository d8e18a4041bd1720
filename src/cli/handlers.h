/*
 * Declares the functions that the command tree calls, one per command and all with the same
 * signature, so the address of any of them fits Handler. Handler is a plain function pointer, so
 * it can't carry state: a handler takes its positional arguments from Args and its flags from the
 * shared opts(), which must be filled before the call. Handlers print their own results, and the
 * returned Status carries only success or failure. Adding a command means declaring its handler
 * here, defining it once and registering it in the tree.
 */
#pragma once
// Command handlers. Each takes the positional arguments left after flag
// parsing and returns the run's error, if any.
#include <string>
#include <vector>

#include "support/error.h"

namespace vesk::cli {

using Args = std::vector<std::string>;
using Handler = Status (*)(const Args&);

Status runVersion(const Args& args);
Status runConfigGet(const Args& args);
Status runConfigSetDomain(const Args& args);
Status runInstall(const Args& args);
Status runUp(const Args& args);
Status runDown(const Args& args);
Status runStatus(const Args& args);
Status runDoctor(const Args& args);

Status runBucketCreate(const Args& args);
Status runBucketRm(const Args& args);
Status runDBCreate(const Args& args);
Status runDBRm(const Args& args);
Status runDBSnapshotCreate(const Args& args);
Status runDBSnapshotLs(const Args& args);
Status runDBSnapshotRestore(const Args& args);
Status runDBSnapshotRm(const Args& args);
Status runDBImport(const Args& args);
Status runDBExport(const Args& args);
Status runProjectUp(const Args& args);
Status runProjectDown(const Args& args);
Status runProjectRestart(const Args& args);
Status runProjectRebuild(const Args& args);
Status runProjectLogs(const Args& args);
Status runProjectMigrate(const Args& args);
Status runProjectSync(const Args& args);
Status runProjectSwitch(const Args& args);
Status runProjectURL(const Args& args);
Status runProjectInit(const Args& args);
Status runProjectLs(const Args& args);
Status runForkCreate(const Args& args);
Status runForkSync(const Args& args);
Status runForkUp(const Args& args);
Status runForkDown(const Args& args);
Status runForkRm(const Args& args);
Status runForkLs(const Args& args);
Status runSkill(const Args& args);
Status runSQL(const Args& args);

}  // namespace vesk::cli
