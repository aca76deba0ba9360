/*
 * Connects the web view's "vire" scheme to the HTTP router. onRequest runs on the main thread and
 * captures each request's method, router target, headers and body stream, taking its own reference
 * to the request. A detached thread per request then reads the body and runs the route in serve.
 * finish hands the reply to WebKit back on the main thread, where the request reference is
 * dropped. Every thread borrows the same router by reference.
 */
#include "shell/scheme.h"

#include <string_view>
#include <thread>

#include "shell/main_thread.h"
#include "shell/page_address.h"

namespace vire::shell {

namespace {

// What a route needs of the web view's request, taken on the main thread.
struct Exchange {
    WebKitURISchemeRequest* request; // referenced until finished
    std::string method;
    std::string target;
    std::vector<http::Header> headers;
    GInputStream* body; // null when the request has none
};

// Without a header table the list is empty; otherwise each name and value is copied as libsoup
// reports it, repeated names kept.
std::vector<http::Header> headersOf(WebKitURISchemeRequest* request) {
    std::vector<http::Header> headers;
    SoupMessageHeaders* given = webkit_uri_scheme_request_get_http_headers(request);
    if (!given) return headers;
    soup_message_headers_foreach(
        given,
        [](const char* name, const char* value, gpointer data) {
            static_cast<std::vector<http::Header>*>(data)->push_back({name, value});
        },
        &headers);
    return headers;
}

std::string readAll(GInputStream* stream) {
    std::string bytes;
    if (!stream) return bytes;
    char piece[16 * 1024];
    // Stops at the first read returning zero or less, so the body is whatever arrived before end
    // of stream or an error.
    for (;;) {
        const gssize n = g_input_stream_read(stream, piece, sizeof piece, nullptr, nullptr);
        if (n <= 0) break;
        bytes.append(piece, size_t(n));
    }
    return bytes;
}

// Called on the main thread. g_bytes_new copies the body, so the reply may be freed after this;
// the local references are dropped once the request is finished.
void finish(WebKitURISchemeRequest* request, http::Response& reply) {
    std::string& body = reply.localBody();
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(body.size()));
    webkit_uri_scheme_response_set_status(response, guint(reply.status()), nullptr);
    // WebKit wants the type both ways: the call for the page to load, the header for fetch.
    const std::string type(reply.header("Content-Type"));
    if (!type.empty()) webkit_uri_scheme_response_set_content_type(response, type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const http::Header& h : reply.headers())
        soup_message_headers_append(headers, h.name.c_str(), h.value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// Runs on its own thread. An empty target means routerTarget refused the URI, so it answers 404
// without reaching the router.
void serve(const http::Router& router, Exchange exchange) {
    http::Request request =
        http::Request::local(std::move(exchange.method), exchange.target,
                             std::move(exchange.headers), readAll(exchange.body));
    if (exchange.body) g_object_unref(exchange.body);
    // Shared, so the reply outlives this thread until the queued finish runs.
    auto reply = std::make_shared<http::Response>();
    if (exchange.target.empty())
        http::writeError(*reply, 404, "404 page not found");
    else
        router.serve(*reply, request);
    onMainThread([request = exchange.request, reply] {
        finish(request, *reply);
        g_object_unref(request);
    });
}

void onRequest(WebKitURISchemeRequest* request, gpointer data) {
    // A request with no method is treated as GET.
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    Exchange exchange{WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)), method ? method : "GET",
                      routerTarget(webkit_uri_scheme_request_get_uri(request)), headersOf(request),
                      webkit_uri_scheme_request_get_http_body(request)};
    std::thread(serve, std::cref(*static_cast<const http::Router*>(data)), std::move(exchange))
        .detach();
}

} // namespace

void serveScheme(WebKitWebContext* context, const http::Router& router) {
    // The cast only fits GLib's user-data pointer, and onRequest reads it back as const. No
    // destroy function is given, so nothing frees the router.
    webkit_web_context_register_uri_scheme(context, "vire", onRequest,
                                           const_cast<http::Router*>(&router), nullptr);
}

} // namespace vire::shell
