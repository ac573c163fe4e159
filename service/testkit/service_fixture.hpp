// Starts the development account service for a test and drives it over loopback HTTP.
//
//   dudo::testkit::Service service;                      // free port, stopped by the destructor
//   service.admin("/admin/approve", {{"userCode", code}});
//   auto answer = dudo::testkit::http_request(service.url(), "GET", "/api/cli/me", "",
//   {{"Authorization", "Bearer " + key}});
#pragma once

#include <sys/types.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace dudo::testkit {

using Json = nlohmann::ordered_json;

struct HttpAnswer {
    int status = 0;  // 0: no answer (the error is in `error`)
    std::string body;
    std::string error;
    Json json() const { return Json::parse(body, nullptr, false); }
};

// One HTTP/1.1 request to a "http://host:port" base; never throws.
HttpAnswer http_request(const std::string& base_url, const std::string& method,
                        const std::string& target, const std::string& body = {},
                        const std::vector<std::pair<std::string, std::string>>& headers = {},
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The path of a program built into the build's bin folder.
std::string bin_path(const std::string& name);

class Service {
  public:
    // Starts bin/dudo-service on a free loopback port with extra command-line arguments.
    explicit Service(std::vector<std::string> extra_args = {});
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    const std::string& url() const { return url_; }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }

    // POST a JSON body to an admin endpoint; throws std::runtime_error unless it answers 2xx.
    Json admin(const std::string& path, const Json& body = Json::object());
    // GET an admin endpoint (for example "/admin/devices").
    Json admin_get(const std::string& path);

    // Ends the service with SIGTERM and waits for it; the destructor does this too.
    void stop();

  private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::string url_;
};

}  // namespace dudo::testkit
