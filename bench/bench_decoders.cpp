// Decode throughput per encoding: a 1920 x 1080 full frame recorded from the libvncserver test
// server (gradients, window-like solid areas with sharp edges, text-like glyphs, a checkerboard
// and a noise region standing in for a photo), replayed from memory through the receive loop
// into the framebuffer, in 24-bit and 256 colours, plain and SecureVNC (deciphering, announced
// lengths and all). Reports megapixels per second.
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <memory>
#include <tuple>

#include "BenchStreams.h"
#include "rfb/Aes.h"
#include "rfb/MemoryIo.h"
#include "viewer/core/HeadlessHost.h"
#include "viewer/core/VncCanvas.h"

namespace {

const int W = 1920, H = 1080;
const TBytes kKey(16, 0x42);

const Recording& RecordingFor(int encoding, TCOLORMODEL_enum model) {
    static std::map<std::pair<int, int>, Recording> cache;
    auto key = std::make_pair(encoding, int(model));
    auto it = cache.find(key);
    if (it == cache.end())
        it = cache.emplace(key, RecordFromTestServer(W, H, model, encoding, 0)).first;
    return it->second;
}

void Decode(benchmark::State& state, int encoding, TCOLORMODEL_enum model, bool secure) {
    const Recording& rec = RecordingFor(encoding, model);
    TBytes stream = UpdateStream(rec, secure);
    if (secure) stream = Encipher(kKey, stream);
    for (auto _ : state) {
        state.PauseTiming();
        auto io = std::make_unique<MemoryIo>(stream);
        HeadlessHost host;
        host.statusWindows = false;
        host.visible = true;
        ManualClock clock;
        TConnectionBean bean;
        auto canvas = std::make_unique<TVncCanvas>(&host, nullptr, clock);
        canvas->rfb = std::make_unique<TRfbProto>(io.get());
        TRfbProto& rfb = *canvas->rfb;
        rfb.framebufferWidth = W;
        rfb.framebufferHeight = H;
        rfb.inNormalProtocol = true;
        if (secure) {
            rfb.dsm->aesDCipher = std::make_unique<TaesOFB>(kKey);
            rfb.dsm->aesECipher = std::make_unique<TaesOFB>(kKey);
            rfb.dsm->isEncrypted = true;
            rfb.dsm->xferWaitMs = 0;
            rfb.dsm->xferSleepMs = 0;
            rfb.dsm->xferMaxPasses = 2;
            // A running session has grown its staging buffer already; only the first large
            // rectangle ever pays for that.
            rfb.dsm->ibb->resize(int(stream.size()) + (1 << 20));
        }
        canvas->connection = &bean;
        canvas->setColorModel(model);
        canvas->setPixelFormat();
        canvas->updateFramebufferSize();
        // Touch every page now, so the first frame does not pay for the mapping.
        std::memset(canvas->BitmapData->pixels(), 0, size_t(W) * H * 4);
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

void Register() {
    const std::pair<int, const char*> encodings[] = {{0, "Raw"},     {2, "RRE"},  {4, "CoRRE"},
                                                     {5, "Hextile"}, {6, "Zlib"}, {16, "ZRLE"}};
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
}

}  // namespace

int main(int argc, char** argv) {
    Register();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
