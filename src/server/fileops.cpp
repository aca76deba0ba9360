// Changing the PC's files from the phone: a new folder, a new name, the trash.
#include <cerrno>
#include <sys/stat.h>

#include "config/path_text.h"
#include "http/paths.h"
#include "platform/platform.h"
#include "server/api.h"

namespace vire {

// mkdir asks for mode 0755, which the process umask may narrow; an existing name or a missing
// parent makes it fail with 400 and the errno text, and no parent folder is created.
void API::handleMkdir(http::Response& w, http::Request& r, const PairedDevice& caller) {
    const http::CleanPath p = pathArgument(r, "p");
    if (!p.error.empty()) return http::writeError(w, 400, p.error);
    if (mkdir(p.path.c_str(), 0755) != 0)
        return http::writeError(w, 400, systemError("mkdir", p.path, errno));
    hub.log("info", "%s created folder %s", caller.name, p.path);
    http::writeOK(w);
}

void API::handleDelete(http::Response& w, http::Request& r, const PairedDevice& caller) {
    const http::CleanPath p = pathArgument(r, "p");
    if (!p.error.empty()) return http::writeError(w, 400, p.error);
    // Only the cleaned path exactly "/" is refused here; every other path goes on to recycle,
    // whose non-empty reply is the error sent back.
    if (p.path == "/") return http::writeError(w, 400, "refusing to delete a drive root");
    if (const std::string error = recycle(p.path); !error.empty())
        return http::writeError(w, 400, error);
    hub.log("delete", "%s moved %s to the Recycle Bin", caller.name, http::baseName(p.path));
    http::writeOK(w);
}

void API::handleRename(http::Response& w, http::Request& r, const PairedDevice& caller) {
    const http::CleanPath p = pathArgument(r, "p");
    if (!p.error.empty()) return http::writeError(w, 400, p.error);
    const std::string to = pathBytes(r.query("to"));
    if (!http::isPortableName(to)) return http::writeError(w, 400, "bad name");
    // The target is the source's parent joined with the checked new name, so the entry keeps its
    // folder.
    const std::string target = http::joinPath(http::parentOf(p.path), to);
    // The move itself never replaces anything, whatever appears there after this look.
    const int err = renameNoReplace(p.path, target);
    // EEXIST gets its own message; any other errno is reported through systemError with the source
    // path.
    if (err == EEXIST) return http::writeError(w, 400, "a file with that name already exists");
    if (err != 0) return http::writeError(w, 400, systemError("rename", p.path, err));
    hub.log("info", "%s renamed %s \u2192 %s", caller.name, http::baseName(p.path), to);
    http::writeOK(w);
}

} // namespace vire
