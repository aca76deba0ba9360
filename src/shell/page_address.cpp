/*
 * Decides whether a URI belongs to the page's origin and, if so, which router target it becomes.
 */
#include "shell/page_address.h"

namespace vire {

bool isPageAddress(std::string_view uri) {
    if (!uri.starts_with(pageOrigin)) return false;
    const std::string_view rest = uri.substr(pageOrigin.size());
    return rest.empty() || rest.front() == '/';
}

std::string routerTarget(std::string_view uri) {
    if (!isPageAddress(uri)) return "";
    const std::string_view rest = uri.substr(pageOrigin.size());
    return rest.empty() ? "/" : std::string(rest);
}

} // namespace vire
