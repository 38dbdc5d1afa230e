// build/hello_http: a tiny local web service for demos: answers every HTTP request on
// 127.0.0.1 with one line of text, with the status N for a path "/status/N" (to show each
// status class) and 200 for any other. Prints its port first, then runs until killed.
//   hello_http [--port N]
#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  unsigned long port = 0;
  if (argc == 3 && std::string(argv[1]) == "--port") port = std::strtoul(argv[2], nullptr, 10);
  if (port > 65535 || (argc != 1 && argc != 3)) {
    std::fprintf(stderr, "usage: hello_http [--port N]\n");
    return 2;
  }
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  std::printf("%u\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  const std::string body = "Hello from a service on your machine, reached through the relay.\n";
  const auto reply = [&](const std::string& status) {
    return "HTTP/1.1 " + status + " Demo\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  };
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = acceptor.accept(ec);
    if (ec) continue;
    asio::streambuf head(64 * 1024);
    asio::read_until(socket, head, "\r\n\r\n", ec);
    // "GET /status/404 HTTP/1.1": three digits after the prefix, from 100 to 599.
    const std::string request(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
    const auto at = request.find(" /status/");
    std::string status = "200";
    if (at != std::string::npos && request.size() >= at + 13 && request[at + 12] == ' ') {
      const std::string digits = request.substr(at + 9, 3);
      if (digits >= "100" && digits <= "599" && digits.find_first_not_of("0123456789") == std::string::npos)
        status = digits;
    }
    if (!ec) asio::write(socket, asio::buffer(reply(status)), ec);
    socket.shutdown(tcp::socket::shutdown_both, ec);
  }
}
