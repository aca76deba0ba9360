// The files compiled into the program: the page, its licence notices and the window's runtime
// script. Each source file becomes bytes in the build (cmake/embed_file.cmake).
#pragma once

#include <string_view>

namespace vire::embedded {

std::string_view indexHtml();  // src/ui/index.html
std::string_view noticesTxt(); // written from src/ui/notices.txt by cmake/notices.py
std::string_view runtimeJs();  // src/shell/runtime.js

} // namespace vire::embedded
