#pragma once

#include "bench/Socket.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

/// A browser's way of loading a page from the workload server (see Workload.h), over
/// HTTP/1.1 keep-alive connections without pipelining.
namespace pageload {

/// The bytes of the page and of each asset it names, in the order the page names them.
struct Page {
    size_t pageBytes;
    std::vector<size_t> assetBytes;
};

/// A small web app's page as a preview serves it: a 6 kB page, two 150 kB scripts, four
/// 20 kB style sheets and fourteen 5 kB images and icons.
Page previewPage();

/// The connections a browser keeps to one origin, opened as a load needs them and kept for
/// the next load until close().
class Connections {
public:
    Connections(std::string address, uint16_t port);
    ~Connections();
    Connections(const Connections&) = delete;
    Connections& operator=(const Connections&) = delete;
    void close();

private:
    friend double load(Connections& connections, const Page& page, int width, bool allAtOnce);
    workload::Socket& at(size_t index);

    const std::string m_address;
    const uint16_t m_port;
    std::vector<std::unique_ptr<workload::Socket>> m_sockets;
};

/// Loads `page` as a browser does, in milliseconds until the last asset's last byte: the page
/// on the first connection, then the assets over `width` connections at once, each taking
/// the next asset once it has the last one. Connections that are not open yet are opened as
/// they are needed (a cold load); those that are, are used as they are (a warm load). With
/// `allAtOnce`, all `width` are opened first, as a browser does that has just been pointed at
/// a preview it knows. Throws std::runtime_error on failure.
double load(Connections& connections, const Page& page, int width = 6, bool allAtOnce = false);

/// A new connection, one GET of `bytes` and its close, in milliseconds.
double freshGet(const std::string& address, uint16_t port, size_t bytes = 1000);

} // namespace pageload
