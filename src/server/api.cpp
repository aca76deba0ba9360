/*
 * Registers the phone routes and implements the ping, info and unpair handlers and the pairing
 * reply. routes binds each member handler to this object and passes it through wrap, so each route
 * authenticates first and then hands the caller's record to the handler. handleInfo and pairReply
 * read the drives, interfaces, host name and the store's pc id afresh on every call. Both
 * dereference lan, so startLAN must have set it before they run.
 */
#include "server/api.h"

#include "config/path_text.h"
#include "lan/lan.h"
#include "lan/nics.h"
#include "lan/session.h"
#include "platform/platform.h"

namespace vire {

// The query value is first mapped from the text phones see back to the file system's bytes and
// only then cleaned, so a name that pathText escaped still reaches the same file.
http::CleanPath pathArgument(const http::Request& r, std::string_view key) {
    return http::cleanAbs(pathBytes(r.query(key)));
}

void API::routes(http::Router& router, const AuthWrap& wrap) {
    using namespace std::placeholders;
    // std::bind fixes this as the object and leaves the response, request and caller open, which
    // matches APIHandler's signature.
    const auto bind = [&](auto method) { return wrap(std::bind(method, this, _1, _2, _3)); };
    router.handle("GET", "/api/ping", bind(&API::handlePing));
    router.handle("GET", "/api/info", bind(&API::handleInfo));
    router.handle("GET", "/api/ls", bind(&API::handleList));
    router.handle("GET", "/api/file", bind(&API::handleFile));
    router.handle("GET", "/api/thumb", bind(&API::handleThumb));
    router.handle("PUT", "/api/upload", bind(&API::handleUpload));
    router.handle("GET", "/api/upload/have", bind(&API::handleUploadHave));
    router.handle("POST", "/api/upload/cancel", bind(&API::handleUploadCancel));
    router.handle("POST", "/api/mkdir", bind(&API::handleMkdir));
    router.handle("POST", "/api/delete", bind(&API::handleDelete));
    router.handle("POST", "/api/rename", bind(&API::handleRename));
    router.handle("GET", "/api/clip", bind(&API::handleClipGet));
    router.handle("POST", "/api/clip", bind(&API::handleClipSet));
    router.handle("GET", "/api/clips", bind(&API::handleClips));
    router.handle("POST", "/api/clips", bind(&API::handleClipAdd));
    router.handle("GET", "/api/outbox", bind(&API::handleOutbox));
    router.handle("POST", "/api/outbox/state", bind(&API::handleOutboxState));
    router.handle("POST", "/api/power", bind(&API::handlePower));
    router.handle("POST", "/api/unpair", bind(&API::handleUnpair));
}

// Ad-hoc objects that hold records are ordered by hand: sorting them as a whole would sort the
// records' own keys too.
OrderedJson API::pairReply(const PairedDevice& device) {
    return OrderedJson{{"fp", lan->fp},
                       {"lanPort", lan->port},
                       {"nics", nicsJson(physicalNICs())},
                       {"pcId", store.Snapshot().pcId},
                       {"pcName", hostName()},
                       {"token", device.token}};
}

void API::handlePing(http::Response& w, http::Request&, const PairedDevice&) {
    http::writeOK(w);
}

void API::handleInfo(http::Response& w, http::Request&, const PairedDevice&) {
    // The home folder goes through pathText, like the drive paths, so a phone can send it back
    // through pathArgument unchanged.
    http::writeJSON(w, OrderedJson{{"drives", drivesJson(listDrives())},
                                   {"fp", lan->fp},
                                   {"home", pathText(homeDir())},
                                   {"lanPort", lan->port},
                                   {"name", hostName()},
                                   {"nics", nicsJson(physicalNICs())},
                                   {"pcId", store.Snapshot().pcId}});
}

void API::handleUnpair(http::Response& w, http::Request& r, const PairedDevice& caller) {
    // The id comes from the authenticated caller, not from the request, so a phone can remove only
    // its own pairing.
    store.Unpair(caller.deviceId);
    hub.log("pair", "%s unlinked itself", caller.name);
    // Only a request from the web app also gets a cookie that ends its session.
    if (fromWebApp(r)) w.setHeader("Set-Cookie", endedSessionCookie());
    http::writeOK(w);
}

} // namespace vire
