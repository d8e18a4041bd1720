/*
 * Gives a group of commands handlers that ignore their arguments, touch nothing and return an
 * error naming the command as the user types it. The handlers have external linkage, so a program
 * can link only one definition of each name.
 */
#include "cli/handlers.h"

// Commands whose behaviour has not landed yet answer with a clear error.
namespace vesk::cli {
namespace {
// The first literal becomes a std::string so that + joins text: "vesk sql" gives "'vesk sql' is
// not available in this build yet". cli/groups.h has an inline pending with the same signature in
// the enclosing namespace; including it here would make these calls ambiguous.
Status pending(const char* command) { return Error(std::string("'") + command + "' is not available in this build yet"); }
}  // namespace

Status runBucketCreate(const Args&) { return pending("vesk bucket create"); }
Status runBucketRm(const Args&) { return pending("vesk bucket rm"); }
Status runDBCreate(const Args&) { return pending("vesk db create"); }
Status runDBRm(const Args&) { return pending("vesk db rm"); }
Status runProjectUp(const Args&) { return pending("vesk project up"); }
Status runProjectDown(const Args&) { return pending("vesk project down"); }
Status runProjectRestart(const Args&) { return pending("vesk project restart"); }
Status runProjectRebuild(const Args&) { return pending("vesk project rebuild"); }
Status runProjectLogs(const Args&) { return pending("vesk project logs"); }
Status runProjectMigrate(const Args&) { return pending("vesk project migrate"); }
Status runProjectSync(const Args&) { return pending("vesk project sync"); }
Status runProjectSwitch(const Args&) { return pending("vesk project switch"); }
Status runProjectURL(const Args&) { return pending("vesk project url"); }
Status runForkCreate(const Args&) { return pending("vesk project fork create"); }
Status runForkSync(const Args&) { return pending("vesk project fork sync"); }
Status runForkUp(const Args&) { return pending("vesk project fork up"); }
Status runForkDown(const Args&) { return pending("vesk project fork down"); }
Status runForkRm(const Args&) { return pending("vesk project fork rm"); }
Status runForkLs(const Args&) { return pending("vesk project fork ls"); }
Status runSkill(const Args&) { return pending("vesk skill"); }
Status runSQL(const Args&) { return pending("vesk sql"); }
}  // namespace vesk::cli
