// The reference for the API's load tests: the smallest HTTP/1.0 server that
// Boost.Asio makes with one thread. It accepts a connection, reads the
// request head, writes one fixed JSON answer of `bytes` bytes with the two
// headers the node sends, and closes the connection. bench/firstsync.sh
// sets the node's "/api/status" beside it (wrk, a connection per request).
//
// Usage: reference_server PORT [bytes]
#include <boost/asio.hpp>

#include <cstdlib>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: reference_server PORT [bytes]\n";
        return 2;
    }
    namespace ip = boost::asio::ip;
    const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
    const std::size_t bytes = argc > 2 ? static_cast<std::size_t>(std::atol(argv[2])) : 1200;
    const std::string body = "{\"status\":\"ok\",\"pad\":\"" + std::string(bytes > 26 ? bytes - 26 : 0, 'x') + "\"}";
    const std::string reply = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\nContent-Type: application/json\r\n\r\n" + body;
    boost::asio::io_context io;
    ip::tcp::acceptor acceptor(io, ip::tcp::endpoint(ip::make_address("127.0.0.1"), port));
    std::cout << "port=" << acceptor.local_endpoint().port() << std::endl;
    for (;;) {
        ip::tcp::socket socket(io);
        acceptor.accept(socket);
        boost::system::error_code ec;
        boost::asio::streambuf head;
        boost::asio::read_until(socket, head, "\r\n\r\n", ec);
        if (!ec) boost::asio::write(socket, boost::asio::buffer(reply), ec);
        socket.shutdown(ip::tcp::socket::shutdown_both, ec);
    }
}
