/*
 * Keeps a locked list of routes and picks a handler for each request by scanning it. The function
 * from handler() resolves at dispatch time, so routes added after it was handed out still take
 * effect.
 */
#include "corvalis/http3/server/http3_router.h"

namespace corvalis::http3 {

namespace {

asio::awaitable<void> answerNotFound(HTTP3RequestContext context) {
    const std::string text = "Not Found";
    co_await context.respond(404, {}, Bytes(text.begin(), text.end()));
}

asio::awaitable<void> dispatchToRoute(std::shared_ptr<HTTP3Router> router, HTTP3RequestContext context) {
    // The handler is held in this frame while it runs; no lock is held meanwhile.
    HTTP3RequestHandler handler = router->resolve(context.request);
    co_await handler(std::move(context));
}

}  // namespace

HTTP3Router::HTTP3Router() : routes_(std::vector<Route>{}), notFoundHandler_(HTTP3RequestHandler(answerNotFound)) {}

void HTTP3Router::add(std::optional<HTTPMethod> method, std::string path, HTTP3RequestHandler handler) {
    routes_.withLock([&](std::vector<Route>& routes) { routes.push_back(Route{method, std::move(path), std::move(handler)}); });
}

HTTP3RequestHandler HTTP3Router::resolve(const HTTP3Request& request) const {
    auto found = routes_.withLock([&](const std::vector<Route>& routes) -> std::optional<HTTP3RequestHandler> {
        for (const auto& route : routes) {
            // The first match in the order of adding wins, so an any-method route hides later
            // routes with the same path. The handler is returned as a copy, which stays valid once
            // the lock is released.
            if ((!route.method || *route.method == request.method) && route.path == request.path) return route.handler;
        }
        return std::nullopt;
    });
    if (found) return *found;
    // Read after the route lock is released, so the two locks are never held together.
    return notFoundHandler_.get();
}

HTTP3RequestHandler HTTP3Router::handler() {
    auto self = shared_from_this();
    return [self](HTTP3RequestContext context) { return dispatchToRoute(self, std::move(context)); };
}

}  // namespace corvalis::http3
