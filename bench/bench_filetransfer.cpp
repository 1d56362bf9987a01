// File transfer over loopback against a fast sink of ours: put and get of one large file
// through the files engine, side by side with a plain TCP copy of the same bytes, and the
// client's peak RSS. The sink runs in a child process so the RSS is the client's alone.
//
// Usage: bench_filetransfer [--mib N] [--dir FOLDER] [--compressible]
//        bench_filetransfer --x11vnc PORT [--mib N] [--dir FOLDER] [--compressible]
// The second form puts the file into the home folder of an x11vnc -ultrafilexfer on
// 127.0.0.1:PORT and gets it back, so send and receive speed against the real server show
// side by side.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ftp/FtpEngine.h"
#include "ftp/FtpHeadless.h"
#include "rfb/Handshake.h"
#include "rfb/RfbConnection.h"
#include "rfb/TcpSocket.h"

namespace fs = std::filesystem;
using Clk = std::chrono::steady_clock;

namespace {

// Loops until exactly `n` bytes have arrived. It returns false on an error or when the peer closes
// (recv returns 0). Any bytes already read stay in the buffer.
bool readAll(int fd, void* p, size_t n) {
    auto* b = static_cast<uint8_t*>(p);
    while (n > 0) {
        ssize_t r = recv(fd, b, n, 0);
        if (r <= 0) return false;
        b += r;
        n -= size_t(r);
    }
    return true;
}

// MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE.
bool writeAll(int fd, const void* p, size_t n) {
    auto* b = static_cast<const uint8_t*>(p);
    while (n > 0) {
        ssize_t r = send(fd, b, n, MSG_NOSIGNAL);
        if (r <= 0) return false;
        b += r;
        n -= size_t(r);
    }
    return true;
}

// Big-endian decode. Example: bytes 00 00 01 00 give 256.
uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

void put32(std::vector<uint8_t>& b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}

// Port 0 in the zeroed address lets the kernel choose a free port, which getsockname then reports.
// The child serves its three connections one at a time, so a backlog of 4 covers them.
int listenLoopback(int& port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 4);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// Builds a 12-byte header: byte 7, `ct`, two zero bytes, `size` big-endian, and the data length
// big-endian, followed by the data. A negative `size` is written in two's complement.
std::vector<uint8_t> ftMsg(uint8_t ct, int32_t size, const std::string& data) {
    std::vector<uint8_t> m = {7, ct, 0, 0};
    put32(m, uint32_t(size));
    put32(m, uint32_t(data.size()));
    m.insert(m.end(), data.begin(), data.end());
    return m;
}

// The sink: RFB 3.6 without authentication, then file transfer only. It discards what is
// sent to it and serves `get` from one chunk repeated, so it never limits the client.
void sinkSession(int fd, int64_t getSize, bool compressible) {
    // 3.6 as UltraVNC servers announce it (the client answers 3.3), security None.
    const char ver[] = "RFB 003.006\n";
    // Writes its own 12-byte version line, then reads the client's 12-byte reply.
    writeAll(fd, ver, 12);
    uint8_t buf[65536];
    readAll(fd, buf, 12);
    // Sends the 4-byte word, then reads the client's one-byte answer.
    uint8_t none[4] = {0, 0, 0, 1};
    writeAll(fd, none, 4);
    readAll(fd, buf, 1);
    std::vector<uint8_t> init = {0, 64,  0, 48,  32, 24, 0, 1, 0, 255,
                                 0, 255, 0, 255, 16, 8,  0, 0, 0, 0};
    // Appends the name's length as 4 bytes, then the 4 bytes of "sink".
    put32(init, 4);
    for (char c : std::string("sink")) init.push_back(uint8_t(c));
    writeAll(fd, init.data(), init.size());

    // One 8192-byte chunk is built once, with seed 1 so every run serves the same bytes.
    // Compressible data draws from 10 printable characters.
    std::mt19937 g(1);
    std::string chunk(8192, '\0');
    for (auto& c : chunk) c = compressible ? char("abcdefgh \n"[g() % 10]) : char(g());
    int32_t flag = 0;
    // The compressed form is made once, so the sink spends no CPU per chunk during a get.
    // compressBound sizes the output buffer, and the string is trimmed to the length compress2
    // reports. The flag 1 goes in the size field of each chunk message.
    if (compressible) {
        uLongf n = compressBound(8192);
        std::string z(n, '\0');
        compress2(reinterpret_cast<Bytef*>(z.data()), &n,
                  reinterpret_cast<const Bytef*>(chunk.data()), 8192, Z_DEFAULT_COMPRESSION);
        z.resize(n);
        chunk = z;
        flag = 1;
    }
    std::vector<uint8_t> chunkMsg = ftMsg(5, flag, chunk);
    for (;;) {
        uint8_t h[12];
        // The session ends on a short read or on any message whose first byte is not 7.
        if (!readAll(fd, h, 12)) return;
        if (h[0] != 7) return;
        uint32_t len = be32(h + 8);
        std::vector<uint8_t> data(len);
        if (len && !readAll(fd, data.data(), len)) return;
        switch (h[1]) {
            case 8: {  // offer: the high size word, then accept
                readAll(fd, buf, 4);
                auto m = ftMsg(9, 0, "");
                writeAll(fd, m.data(), m.size());
                break;
            }
            case 3: {  // request: header, wait for the acceptance, then the whole file
                // The low 32 bits of the size go in the size field and the high 32 bits follow the
                // name. Example: 5 GiB gives low 2^30 and high 1.
                auto m = ftMsg(4, int32_t(uint32_t(getSize)), "big.bin,01/01/2024 00:00");
                put32(m, uint32_t(uint64_t(getSize) >> 32));
                writeAll(fd, m.data(), m.size());
                // Waits for one 12-byte header from the client; its contents are not checked.
                if (!readAll(fd, h, 12)) return;
                int64_t left = getSize;
                // Each chunk stands for 8192 bytes of the file.
                while (left > 0) {
                    // A final piece shorter than 8192 bytes is sent uncompressed with flag 0.
                    // Example: a size of 10000 sends one chunk and then a 1808-byte tail. A size
                    // that is a whole number of MiB never has a tail.
                    if (left < 8192) {
                        std::string tail = compressible ? std::string(size_t(left), 'a')
                                                        : std::string(size_t(left), 'b');
                        auto t = ftMsg(5, 0, tail);
                        writeAll(fd, t.data(), t.size());
                        break;
                    }
                    writeAll(fd, chunkMsg.data(), chunkMsg.size());
                    left -= 8192;
                }
                auto e = ftMsg(6, 0, "");
                writeAll(fd, e.data(), e.size());
                break;
            }
            default:
                break;  // chunks, end of file, permission: consumed
        }
    }
}

// Plain TCP: the child discards (put) or sends (get) the bytes.
void plainSink(int fd, int64_t size, bool send) {
    std::vector<char> b(1 << 16, 'x');
    if (send) {
        while (size > 0) {
            size_t n = size_t(std::min<int64_t>(size, int64_t(b.size())));
            if (!writeAll(fd, b.data(), n)) return;
            size -= int64_t(n);
        }
    } else {
        while (recv(fd, b.data(), b.size(), 0) > 0) {
        }
    }
}

// Decimal megabytes per second. Example: 1 GiB in 2 s is 1073741824 / 1e6 / 2 ≈ 537 MB/s.
double mbps(int64_t bytes, Clk::duration d) {
    return double(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

// ru_maxrss is in kilobytes on Linux, so dividing by 1024 gives MiB. It is this process's peak,
// and the forked sink is not included.
long peakRssMib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss / 1024;
}

// `ended` counts finished transfers, so callers wait for it to reach the number started so far.
// `ok` keeps the second argument of the latest call.
struct Events : FtpEvents {
    std::atomic<int> ended{0};
    std::atomic<bool> ok{false};
    void transferEnded(bool, bool o) override {
        ok = o;
        ended++;
    }
};

// `access` stays 0 until the server answers the permission request, then becomes 1 on grant and -1
// on refusal.
struct X11vncEvents : Events {
    std::atomic<int> access{0};
    void accessGranted() override { access = 1; }
    void accessRefused() override { access = -1; }
};

int benchX11vnc(int port, const fs::path& src, const fs::path& dst, int64_t size) {
    TcpSocket sock;
    RfbConnection rfb("127.0.0.1", port, &sock);
    runHandshake(rfb, RfbConnectOptions{});
    sock.setReadTimeout(600000);
    X11vncEvents ev;
    FtpEngine engine(rfb, &ev);
    std::atomic<bool> stop{false};
    std::thread loop([&] { runFileTransferLoop(rfb, engine, stop); });
    // Polls every 2 ms with no time limit.
    auto waitFor = [](const std::function<bool()>& f) {
        while (!f()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
    engine.requestPermission();
    waitFor([&] { return ev.access != 0; });
    if (ev.access < 0) {
        std::fprintf(stderr, "file transfer refused\n");
        return 1;
    }
    auto t0 = Clk::now();
    engine.offerLocalFile(src.string(), "", "pelorin-bench.bin");
    waitFor([&] { return ev.ended >= 1; });
    double putRate = mbps(size, Clk::now() - t0);
    bool putOk = ev.ok;
    t0 = Clk::now();
    engine.requestRemoteFile("pelorin-bench.bin", dst.string());
    waitFor([&] { return ev.ended >= 2; });
    double getRate = mbps(size, Clk::now() - t0);
    bool same = putOk && ev.ok && int64_t(fs::file_size(dst)) == size;
    engine.deleteRemoteFile("pelorin-bench.bin");
    // Gives the loop 200 ms after the delete request before it is stopped.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop = true;
    rfb.close();
    loop.join();
    if (!same) std::fprintf(stderr, "transfer failed\n");
    std::printf("x11vnc on port %d, %lld MiB: put %.1f MB/s, get %.1f MB/s (get %.0f %% of put)\n",
                port, static_cast<long long>(size >> 20), putRate, getRate,
                100.0 * getRate / putRate);
    return same ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    int64_t mib = 1024;
    fs::path dir = fs::temp_directory_path();
    bool compressible = false;
    int x11vncPort = 0;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--mib" && i + 1 < argc)
            mib = std::atoll(argv[++i]);
        else if (a == "--dir" && i + 1 < argc)
            dir = argv[++i];
        else if (a == "--compressible")
            compressible = true;
        else if (a == "--x11vnc" && i + 1 < argc)
            x11vncPort = std::atoi(argv[++i]);
    }
    // Example: the default 1024 MiB gives 2^30 bytes.
    const int64_t size = mib << 20;
    fs::path src = dir / "pelorin-bench-src.bin", dst = dir / "pelorin-bench-dst.bin";
    {
        std::ofstream f(src, std::ios::binary);
        // Seed 2. Each 1 MiB block is generated afresh, so the file does not repeat block by
        // block.
        std::mt19937 g(2);
        std::string block(1 << 20, '\0');
        for (int64_t m = 0; m < mib; m++) {
            for (auto& c : block) c = compressible ? char("abcdefgh \n"[g() % 10]) : char(g());
            f.write(block.data(), std::streamsize(block.size()));
        }
    }
    // Against an external server the loopback sink is not used. Both files are removed and that
    // run's status is returned.
    if (x11vncPort > 0) {
        int rc = benchX11vnc(x11vncPort, src, dst, size);
        fs::remove(src);
        fs::remove(dst);
        return rc;
    }
    int port = 0;
    int lfd = listenLoopback(port);
    // The child's accept order must match the parent's connection order below: the files session
    // first, then the plain put, then the plain get.
    pid_t child = fork();
    if (child == 0) {
        // Four connections in order: files put+get, plain put, plain get.
        for (int k = 0; k < 3; k++) {
            int fd = accept(lfd, nullptr, nullptr);
            if (k == 0) sinkSession(fd, size, compressible);
            if (k == 1) plainSink(fd, size, false);
            if (k == 2) plainSink(fd, size, true);
            close(fd);
        }
        // _exit leaves the child without running the parent's atexit handlers and static
        // destructors.
        _exit(0);
    }
    // The parent closes its copy of the listening socket; the child keeps its own for the accepts.
    close(lfd);

    // Files engine: put, then get.
    double putRate = 0, getRate = 0;
    {
        TcpSocket sock;
        RfbConnection rfb("127.0.0.1", port, &sock);
        runHandshake(rfb, RfbConnectOptions{});
        sock.setReadTimeout(600000);
        Events ev;
        FtpEngine engine(rfb, &ev);
        std::atomic<bool> stop{false};
        std::thread loop([&] { runFileTransferLoop(rfb, engine, stop); });
        auto wait = [&](int n) {
            while (ev.ended < n) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        };
        auto t0 = Clk::now();
        // The sink accepts any offer and serves any request with `size` bytes, so the folder and
        // file names here are not checked.
        engine.offerLocalFile(src.string(), "C:\\");
        wait(1);
        putRate = mbps(size, Clk::now() - t0);
        bool putOk = ev.ok;
        t0 = Clk::now();
        engine.requestRemoteFile("C:\\big.bin", dst.string());
        wait(2);
        getRate = mbps(size, Clk::now() - t0);
        // Only the success flags and the size of `dst` are checked.
        if (!putOk || !ev.ok || int64_t(fs::file_size(dst)) != size)
            std::fprintf(stderr, "transfer failed\n");
        stop = true;
        rfb.close();
        loop.join();
    }
    // Read right after the files transfers, so the figure reflects them and not the plain copies.
    long rssFiles = peakRssMib();

    // Plain TCP copy of the same bytes: file to socket, socket to file.
    double plainPut = 0, plainGet = 0;
    {
        TcpSocket s;
        s.host = "127.0.0.1";
        s.port = port;
        s.connect();
        std::ifstream in(src, std::ios::binary);
        std::vector<char> b(8192);
        auto t0 = Clk::now();
        // The last read is short and returns false, but gcount still holds its bytes. The loop
        // ends once a read yields nothing.
        while (in.read(b.data(), std::streamsize(b.size())) || in.gcount() > 0)
            s.write(reinterpret_cast<uint8_t*>(b.data()), size_t(in.gcount()));
        // Closing the socket ends the child's receive loop, so it can accept the plain get
        // connection. The close falls inside the timed span.
        s.close();
        plainPut = mbps(size, Clk::now() - t0);
    }
    {
        TcpSocket s;
        s.host = "127.0.0.1";
        s.port = port;
        s.connect();
        s.setReadTimeout(600000);
        std::ofstream out(dst, std::ios::binary | std::ios::trunc);
        std::vector<uint8_t> b(8192);
        auto t0 = Clk::now();
        int64_t left = size;
        // Reads fixed pieces of up to 8192 bytes until exactly `size` bytes have been written to
        // `dst`.
        while (left > 0) {
            size_t n = size_t(std::min<int64_t>(left, int64_t(b.size())));
            s.readExact(b.data(), n);
            out.write(reinterpret_cast<char*>(b.data()), std::streamsize(n));
            left -= int64_t(n);
        }
        // Flushed before the time is taken, so buffered file writes are counted in the get.
        out.flush();
        plainGet = mbps(size, Clk::now() - t0);
    }
    int status = 0;
    // Reaps the child, which exits after its third session.
    waitpid(child, &status, 0);
    fs::remove(src);
    fs::remove(dst);
    std::printf("%s data, %lld MiB\n", compressible ? "compressible" : "incompressible",
                static_cast<long long>(mib));
    // The files engine's speed as a percentage of the plain TCP copy.
    std::printf("put: files %.0f MB/s, plain TCP %.0f MB/s (%.0f %%)\n", putRate, plainPut,
                100.0 * putRate / plainPut);
    std::printf("get: files %.0f MB/s, plain TCP %.0f MB/s (%.0f %%)\n", getRate, plainGet,
                100.0 * getRate / plainGet);
    std::printf("peak RSS of the client during the files transfers: %ld MiB\n", rssFiles);
    return 0;
}
