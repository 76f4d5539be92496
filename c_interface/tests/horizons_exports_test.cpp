// The state-vector export's own return code and text against a local server:
// an answer within the total limit is read, one held past it fails with the
// export's text around the transport's time-out.
#include "query/horizons_exports.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "lib/export_frame.hpp"
#include "vornalis.h"

namespace vornalis::capi {
namespace {

// In a raw string `\n` stays two characters; the JSON parser turns it into a line break, which
// gives the table between $$SOE and $$EOE its separate lines.
constexpr const char* kAnswer =
    R"({"signature": {"version": "1.2"}, "result": "$$SOE\n2460000.5 = A.D. 2023-Feb-25 00:00:00.0000 TDB\n)"
    R"( X = 1.5E+00 Y =-2.5E-01 Z = 1.0E-01\n VX= 1.0E-02 VY= 2.0E-02 VZ=-3.0E-03\n$$EOE\n"})";

// A server on a loopback port that answers one request with `kAnswer` after
// holding it `hold` (or until the client goes away).
class OneAnswerServer {
 public:
  // Binds to port 0 so that the system picks a free port, then reads the number back with
  // getsockname. If any step fails, port_ stays 0 and no thread starts, which the test checks
  // before it sends a query.
  explicit OneAnswerServer(std::chrono::milliseconds hold) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener_, 1) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      return;
    port_ = ntohs(address.sin_port);
    // The thread captures `this`, so the object must stay at its address until the destructor has
    // joined.
    thread_ = std::thread([this, hold] {
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      std::string request;
      char buffer[4096];
      // A request may arrive in pieces, so reading goes on until the blank line that ends the
      // headers.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      std::this_thread::sleep_for(hold);
      const std::string body = kAnswer;
      // The client may have hung up during the hold. MSG_NOSIGNAL then makes send fail instead of
      // raising SIGPIPE, which would end the test process.
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      (void)::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(client);
    });
  }
  // Joins before closing the listener, because the thread may still be waiting on it in accept.
  // The join lasts until a client has connected and the full hold has passed.
  ~OneAnswerServer() {
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }
  int port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

QueryTransport local_transport(int port, long total_limit_s) {
  // Plain HTTP has to be allowed explicitly for the loopback address. The 5 s connect limit is
  // longer than the 1 s total limit used below, so the total limit is the one that ends the slow
  // call.
  HttpPolicy policy;
  policy.limits.connect_timeout_s = 5;
  policy.allow_loopback_http = true;
  QueryTransport transport = QueryTransport::all_at("http://127.0.0.1:" + std::to_string(port), policy);
  transport.vectors_total_timeout_s = total_limit_s;
  return transport;
}

TEST(HorizonsVectorsExport, AnswerWithinTheLimitAndOneHeldPastIt) {
  struct Case {
    const char* name;
    std::chrono::milliseconds hold;
  };
  for (const Case& c : {Case{"prompt answer", std::chrono::milliseconds(0)},
                        Case{"answer held 3 s against a 1 s limit", std::chrono::milliseconds(3000)}}) {
    const OneAnswerServer server(c.hold);
    ASSERT_NE(server.port(), 0) << c.name;
    // No component in kAnswer is 7, so a 7 left in place shows that the output was not written.
    double position[3] = {7, 7, 7};
    double velocity[3] = {7, 7, 7};
    const auto start = std::chrono::steady_clock::now();
    // As a modified Julian date, 60000.0 is JD 2460000.5, the epoch of the row in kAnswer.
    const std::int32_t rc =
        query_horizons_vectors(local_transport(server.port(), 1), "499", nullptr, position, velocity, 60000.0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (c.hold.count() == 0) {
      ASSERT_EQ(rc, kOk) << vornalis_last_error();
      EXPECT_EQ(position[0], 1.5);
      EXPECT_EQ(position[1], -0.25);
      EXPECT_EQ(velocity[2], -0.003);
      continue;
    }
    EXPECT_EQ(rc, kFailed) << c.name;
    const std::string text = vornalis_last_error();
    EXPECT_TRUE(text.starts_with("Horizons vectors query failed: HTTP error: Operation timed out")) << text;
    // The bound lies between the 1 s limit and the 3 s hold. The clock is read before the server's
    // destructor runs, so waiting for its thread does not count.
    EXPECT_LT(seconds, 2.5) << "the limit, not the server, ended the call";
    EXPECT_EQ(position[0], 7.0) << "outputs untouched on failure";
  }
}

}  // namespace
}  // namespace vornalis::capi
