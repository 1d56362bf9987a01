// Decode throughput per encoding: a 1920 x 1080 full frame recorded from the libvncserver test
// server (gradients, window-like solid areas with sharp edges, text-like glyphs, a checkerboard
// and a noise region standing in for a photo), replayed from memory through the receive loop
// into the framebuffer, in 24-bit and 256 colours, plain and SecureVNC (deciphering, announced
// lengths and all). Reports megapixels per second.
//
// SecureVNC-after-pause: one frame that arrives after a pause long enough for the receiving
// cipher to have made its keystream ahead, as in an interactive session. AfterPause/...: the
// same, plain and SecureVNC taking turns in one run, with the ratio of their medians.
// Throughput/Raw: raw frames back to back over SecureVNC against AES-256-OFB itself (EVP over a
// buffer, what `openssl speed -evp aes-256-ofb` measures), the serial limit of the cipher.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <thread>
#include <tuple>
#include <vector>

#include "BenchStreams.h"
#include "rfb/Aes.h"
#include "rfb/MemoryIo.h"
#include "rfb/SecureVncStream.h"
#include "viewer/core/HeadlessHost.h"
#include "viewer/core/SessionDriver.h"

namespace {

const int W = 1920, H = 1080;
const Bytes kKey(16, 0x42);
const Bytes kKey256(32, 0x42);  // AES-256, as the companion chooses

const Recording& RecordingFor(int encoding, ColorModel model, int jpegQuality = -1) {
    static std::map<std::tuple<int, int, int>, Recording> cache;
    auto key = std::make_tuple(encoding, int(model), jpegQuality);
    auto it = cache.find(key);
    if (it == cache.end())
        it = cache.emplace(key, RecordFromTestServer(W, H, model, encoding, 0, jpegQuality)).first;
    return it->second;
}

void Decode(benchmark::State& state, int encoding, ColorModel model, bool secure,
            int jpegQuality = -1) {
    const Recording& rec = RecordingFor(encoding, model, jpegQuality);
    Bytes stream = UpdateStream(rec, secure);
    if (secure) stream = Encipher(kKey, stream);
    for (auto _ : state) {
        state.PauseTiming();
        auto io = std::make_unique<MemoryIo>(stream);
        HeadlessHost host;
        host.statusWindows = false;
        host.visible = true;
        ManualClock clock;
        ConnectionSettings bean;
        auto canvas = std::make_unique<SessionDriver>(&host, nullptr, clock);
        canvas->setEngine(std::make_unique<RfbConnection>(io.get()));
        RfbConnection& rfb = *canvas->engine();
        rfb.changeServerInfo([&](ServerInfo& info) {
            info.framebufferWidth = W;
            info.framebufferHeight = H;
            info.inNormalProtocol = true;
        });
        if (secure) {
            rfb.stream()->decryptCipher = std::make_unique<AesOfb>(kKey);
            rfb.stream()->encryptCipher = std::make_unique<AesOfb>(kKey);
            rfb.stream()->isEncrypted = true;
            rfb.stream()->xferWaitMs = 0;
            rfb.stream()->xferSleepMs = 0;
            rfb.stream()->xferMaxPasses = 2;
            // A running session has grown its staging buffer already; only the first large
            // rectangle ever pays for that.
            rfb.stream()->staging().resize(int(stream.size()) + (1 << 20));
        }
        canvas->connection = &bean;
        canvas->setColorModel(model);
        canvas->setPixelFormat();
        canvas->updateFramebufferSize();
        // Touch every page now, so the first frame does not pay for the mapping.
        std::memset(canvas->framebuffer()->pixels(), 0, size_t(W) * H * 4);
        state.ResumeTiming();
        try {
            canvas->processNormalProtocol();
        } catch (const std::exception&) {
        }
        state.PauseTiming();
        if (host.frames != 1) state.SkipWithError("the frame was not decoded");
        canvas.reset();
        state.ResumeTiming();
    }
    state.counters["MPix/s"] = benchmark::Counter(double(W) * H / 1e6 * double(state.iterations()),
                                                  benchmark::Counter::kIsRate);
    state.counters["KB/frame"] = double(rec.bytes()) / 1024;
}

// A decoding session over `stream`, as the one in Decode; secure with the AES-256 key.
struct BenchSession {
    BenchSession(const Bytes& stream, ColorModel model, bool secure)
        : io(std::make_unique<MemoryIo>(stream)) {
        host.statusWindows = false;
        host.visible = true;
        canvas = std::make_unique<SessionDriver>(&host, nullptr, clock);
        canvas->setEngine(std::make_unique<RfbConnection>(io.get()));
        RfbConnection& rfb = *canvas->engine();
        rfb.changeServerInfo([&](ServerInfo& info) {
            info.framebufferWidth = W;
            info.framebufferHeight = H;
            info.inNormalProtocol = true;
        });
        if (secure) {
            rfb.stream()->decryptCipher = std::make_unique<AesOfb>(kKey256);
            rfb.stream()->encryptCipher = std::make_unique<AesOfb>(kKey256);
            rfb.stream()->isEncrypted = true;
            rfb.stream()->xferWaitMs = 0;
            rfb.stream()->xferSleepMs = 0;
            rfb.stream()->xferMaxPasses = 2;
        }
        canvas->connection = &bean;
        canvas->setColorModel(model);
        canvas->setPixelFormat();
        canvas->updateFramebufferSize();
        std::memset(canvas->framebuffer()->pixels(), 0, size_t(W) * H * 4);
    }
    void run() {
        try {
            canvas->processNormalProtocol();
        } catch (const std::exception&) {
        }
    }
    std::unique_ptr<MemoryIo> io;
    HeadlessHost host;
    ManualClock clock;
    ConnectionSettings bean;
    std::unique_ptr<SessionDriver> canvas;
};

// Idles the session as a pause would. SecureVNC: until the receiving cipher has made the
// keystream for the frame (or as much as its window holds). Both: at least 50 ms, so that
// plain and SecureVNC start from the same state of the caches; a pause a user would make is
// longer still.
void Pause(BenchSession& s, size_t frameBytes, bool secure) {
    auto start = std::chrono::steady_clock::now();
    if (secure) {
        SecureVncStream& dsm = *s.canvas->engine()->stream();
        dsm.decryptCipher->keepAhead(dsm.keystreamAhead);
        const size_t want = std::min(frameBytes, dsm.keystreamAhead);
        while (dsm.decryptCipher->keystreamReady() < want)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_until(start + std::chrono::milliseconds(50));
}

Bytes AfterPauseStream(int encoding, bool secure) {
    Bytes stream = UpdateStream(RecordingFor(encoding, C24bit), secure);
    return secure ? Encipher(kKey256, stream) : stream;
}

// One frame after a pause.
void DecodeAfterPause(benchmark::State& state, int encoding, bool secure) {
    Bytes stream = AfterPauseStream(encoding, secure);
    for (auto _ : state) {
        state.PauseTiming();
        auto s = std::make_unique<BenchSession>(stream, C24bit, secure);
        Pause(*s, stream.size(), secure);
        state.ResumeTiming();
        s->run();
        state.PauseTiming();
        if (s->host.frames != 1) state.SkipWithError("the frame was not decoded");
        s.reset();
        state.ResumeTiming();
    }
    state.counters["MPix/s"] = benchmark::Counter(double(W) * H / 1e6 * double(state.iterations()),
                                                  benchmark::Counter::kIsRate);
    state.counters["KB/frame"] = double(RecordingFor(encoding, C24bit).bytes()) / 1024;
}

// The same frame after a pause, plain and SecureVNC taking turns, so that both see the same
// load of the machine: SecureVNC's time against plain's, each the median of its pairs.
void AfterPausePaired(benchmark::State& state, int encoding) {
    const int kPairs = 31;
    const Bytes streams[2] = {AfterPauseStream(encoding, false), AfterPauseStream(encoding, true)};
    std::vector<double> ms[2];
    for (auto _ : state) {
        for (int i = 0; i < kPairs; i++)
            for (bool secure : {false, true}) {
                const Bytes& stream = streams[secure];
                auto s = std::make_unique<BenchSession>(stream, C24bit, secure);
                Pause(*s, stream.size(), secure);
                auto t0 = std::chrono::steady_clock::now();
                s->run();
                auto t1 = std::chrono::steady_clock::now();
                if (s->host.frames != 1) state.SkipWithError("the frame was not decoded");
                ms[secure].push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
            }
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const double plain = median(ms[0]), secure = median(ms[1]);
    state.counters["plain_ms"] = plain;
    state.counters["SecureVNC_ms"] = secure;
    state.counters["ratio"] = secure / plain;
}

// Raw frames back to back: MB/s of the stream as it comes off the wire.
void RawBackToBack(benchmark::State& state, bool secure) {
    const int kFrames = 8;
    const Recording& rec = RecordingFor(0, C24bit);
    Bytes one = UpdateStream(rec, secure);
    Bytes stream;
    for (int i = 0; i < kFrames; i++) stream.insert(stream.end(), one.begin(), one.end());
    if (secure) stream = Encipher(kKey256, stream);
    for (auto _ : state) {
        state.PauseTiming();
        auto s = std::make_unique<BenchSession>(stream, C24bit, secure);
        state.ResumeTiming();
        s->run();
        state.PauseTiming();
        if (s->host.frames != kFrames) state.SkipWithError("the frames were not decoded");
        s.reset();
        state.ResumeTiming();
    }
    state.counters["MB/s"] = benchmark::Counter(
        double(stream.size()) / 1e6 * double(state.iterations()), benchmark::Counter::kIsRate);
}

// The cipher alone, as `openssl speed -evp aes-256-ofb` runs it: 16 KiB blocks through one
// context, here over as many bytes as RawBackToBack deciphers.
void CipherAlone(benchmark::State& state) {
    const size_t kTotal = size_t(8) * (W * H * 4 + 21), kBlock = 16384;
    Bytes buf(kBlock, 0x5A);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    uint8_t iv[16] = {};
    EVP_EncryptInit_ex2(ctx, EVP_aes_256_ofb(), kKey256.data(), iv, nullptr);
    for (auto _ : state) {
        for (size_t done = 0; done < kTotal; done += kBlock) {
            int outl = 0;
            EVP_EncryptUpdate(ctx, buf.data(), &outl, buf.data(), int(kBlock));
        }
        benchmark::DoNotOptimize(buf.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.counters["MB/s"] = benchmark::Counter(double(kTotal) / 1e6 * double(state.iterations()),
                                                benchmark::Counter::kIsRate);
}

void Register() {
    const std::pair<int, const char*> encodings[] = {{0, "Raw"},     {2, "RRE"},  {4, "CoRRE"},
                                                     {5, "Hextile"}, {6, "Zlib"}, {7, "Tight"},
                                                     {16, "ZRLE"}};
    for (auto [enc, name] : encodings)
        for (auto [model, mname] : {std::pair{C24bit, "24bit"}, std::pair{C256, "256"}})
            for (bool secure : {false, true}) {
                std::string n = std::string("Decode/") + name + "/" + mname +
                                (secure ? "/SecureVNC" : "/plain");
                benchmark::RegisterBenchmark(
                    n.c_str(), [enc = enc, model = model,
                                secure](benchmark::State& s) { Decode(s, enc, model, secure); })
                    ->Unit(benchmark::kMillisecond)
                    ->UseRealTime();
            }
    // Tight as a server sends it over a slow link: photo-like areas as JPEG (quality 8).
    for (bool secure : {false, true})
        benchmark::RegisterBenchmark(
            (std::string("Decode/Tight-JPEG-q8/24bit/") + (secure ? "SecureVNC" : "plain")).c_str(),
            [secure](benchmark::State& s) { Decode(s, rfbEncodingTight, C24bit, secure, 8); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    for (auto [enc, name] : {std::pair{0, "Raw"}, std::pair{5, "Hextile"}, std::pair{16, "ZRLE"}})
        for (bool secure : {false, true})
            benchmark::RegisterBenchmark(
                (std::string("Decode/") + name + "/24bit/" +
                 (secure ? "SecureVNC-after-pause" : "plain-after-pause"))
                    .c_str(),
                [enc = enc, secure](benchmark::State& s) { DecodeAfterPause(s, enc, secure); })
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
    for (auto [enc, name] : {std::pair{0, "Raw"}, std::pair{5, "Hextile"}, std::pair{16, "ZRLE"}})
        benchmark::RegisterBenchmark(
            (std::string("AfterPause/") + name + "/24bit/SecureVNC-against-plain").c_str(),
            [enc = enc](benchmark::State& s) { AfterPausePaired(s, enc); })
            ->Iterations(1)
            ->UseRealTime();
    for (bool secure : {false, true})
        benchmark::RegisterBenchmark(secure ? "Throughput/Raw/24bit/SecureVNC-back-to-back"
                                            : "Throughput/Raw/24bit/plain-back-to-back",
                                     [secure](benchmark::State& s) { RawBackToBack(s, secure); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    benchmark::RegisterBenchmark("Throughput/AES-256-OFB/EVP", CipherAlone)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) {
    Register();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
