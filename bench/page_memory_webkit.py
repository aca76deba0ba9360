#!/usr/bin/python3
"""Shows a page in a 1180x760 WebKitGTK window, as the desktop program does, for page_memory.mjs.

    page_memory_webkit.py URL

Certificate errors are ignored (the harness's certificate is self-signed) and nothing is kept on
disk. PAGE_STYLE and PAGE_SCRIPT, when set, are a style sheet laid over the page and a script run
before its own, to compare variants of it.
Every line read on stdin is answered with one line of JSON about the page: its DOM nodes, its
resource-timing entries and the entries of its send list. The window closes when stdin ends.
"""

import json
import os
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import GLib, Gtk, WebKit2  # noqa: E402

WIDTH, HEIGHT = 1180, 760
PAGE_FIGURES = """JSON.stringify({
  nodes: (() => {
    const walk = document.createTreeWalker(document, NodeFilter.SHOW_ALL);
    let n = 0;
    while (walk.nextNode()) n++;
    return n;
  })(),
  resources: performance.getEntriesByType('resource').length,
  entries: document.querySelectorAll('#sendlist .row.entry').length,
})"""


def web_view():
    data = WebKit2.WebsiteDataManager.new_ephemeral()
    data.set_tls_errors_policy(WebKit2.TLSErrorsPolicy.IGNORE)
    context = WebKit2.WebContext.new_with_website_data_manager(data)
    content = WebKit2.UserContentManager()
    style = os.environ.get("PAGE_STYLE")
    if style:
        content.add_style_sheet(WebKit2.UserStyleSheet(
            style, WebKit2.UserContentInjectedFrames.TOP_FRAME,
            WebKit2.UserStyleLevel.AUTHOR, None, None))
    script = os.environ.get("PAGE_SCRIPT")
    if script:
        content.add_script(WebKit2.UserScript(
            script, WebKit2.UserContentInjectedFrames.TOP_FRAME,
            WebKit2.UserScriptInjectionTime.START, None, None))
    return WebKit2.WebView(web_context=context, user_content_manager=content)


def answer_with_figures(view):
    def answered(view, result):
        try:
            text = view.evaluate_javascript_finish(result).to_string()
        except GLib.Error as e:
            text = json.dumps({"error": e.message})
        print(text, flush=True)

    def on_line(channel, condition):
        if not channel.readline():
            Gtk.main_quit()
            return False
        view.evaluate_javascript(PAGE_FIGURES, -1, None, None, None, answered)
        return True

    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()),
                      GLib.PRIORITY_DEFAULT, GLib.IOCondition.IN | GLib.IOCondition.HUP, on_line)


def main():
    view = web_view()
    window = Gtk.Window(title="page")
    window.set_default_size(WIDTH, HEIGHT)
    window.add(view)
    window.connect("destroy", Gtk.main_quit)
    window.show_all()
    view.load_uri(sys.argv[1])
    answer_with_figures(view)
    Gtk.main()


if __name__ == "__main__":
    main()
