#pragma once
// Routes requests by method and exact path to handlers, else to a
// not-found handler (404 "Not Found"). Routes may be added from any thread
// while requests are dispatched.

#include <asio.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvalis/http3/connection/http3_response.h"
#include "corvalis/http3/server/locked_box.h"

namespace corvalis::http3 {

using HTTP3RequestHandler = std::function<asio::awaitable<void>(HTTP3RequestContext)>;

class HTTP3Router : public std::enable_shared_from_this<HTTP3Router> {
public:
    struct Route {
        std::optional<HTTPMethod> method;  // none: any method
        std::string path;
        HTTP3RequestHandler handler;
    };

    static std::shared_ptr<HTTP3Router> create() { return std::shared_ptr<HTTP3Router>(new HTTP3Router()); }

    void route(std::string path, HTTP3RequestHandler handler) { add(std::nullopt, std::move(path), std::move(handler)); }
    void get(std::string path, HTTP3RequestHandler handler) { add(HTTPMethod::get, std::move(path), std::move(handler)); }
    void post(std::string path, HTTP3RequestHandler handler) { add(HTTPMethod::post, std::move(path), std::move(handler)); }
    void put(std::string path, HTTP3RequestHandler handler) { add(HTTPMethod::put, std::move(path), std::move(handler)); }
    void delete_(std::string path, HTTP3RequestHandler handler) { add(HTTPMethod::delete_, std::move(path), std::move(handler)); }
    void patch(std::string path, HTTP3RequestHandler handler) { add(HTTPMethod::patch, std::move(path), std::move(handler)); }
    void setNotFound(HTTP3RequestHandler handler) { notFoundHandler_.set(std::move(handler)); }

    /// Dispatches one request; the router lives as long as the handler.
    [[nodiscard]] HTTP3RequestHandler handler();
    /// The handler that a request would go to.
    [[nodiscard]] HTTP3RequestHandler resolve(const HTTP3Request& request) const;

private:
    HTTP3Router();
    void add(std::optional<HTTPMethod> method, std::string path, HTTP3RequestHandler handler);

    LockedBox<std::vector<Route>> routes_;
    LockedBox<HTTP3RequestHandler> notFoundHandler_;
};

}  // namespace corvalis::http3
