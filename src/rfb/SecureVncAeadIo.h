#pragma once
// The connection as the transport stream sees it once the record layer is on: reads give the
// opened records' payload, writes go out sealed. Whole records only: a payload is handed on
// after its tag has been checked, never before.
#include <exception>
#include <memory>
#include <mutex>

#include "rfb/IoHandler.h"
#include "rfb/SecureVncAead.h"

class SecureVncAeadIo : public IoHandler {
public:
    // raw stays the owner's and must outlive this object.
    SecureVncAeadIo(IoHandler* raw, std::unique_ptr<SecureVncAead> aead);

    size_t inputBufferSize() override;
    bool waitForData(int ms) override;
    bool waitForMoreData(int ms) override;
    void readExact(uint8_t* dst, size_t n) override;
    size_t readBuffered(Bytes& out, size_t max) override;
    const uint8_t* peekBuffered(size_t& n) override;
    void skipBuffered(size_t n) override;
    bool connected() override;
    void write(const uint8_t* p, size_t n) override;
    void clearBuffers() override;
    void close() override { raw_->close(); }
    void setReadTimeout(int ms) override { raw_->setReadTimeout(ms); }
    int readTimeout() const override { return raw_->readTimeout(); }

private:
    size_t available() const { return end_ - pos_; }
    // Opens the records the connection has already received, without waiting; stops once
    // kMaxAhead bytes of payload wait to be read.
    void pump();
    void pumpRecords();
    // Takes in n bytes of the record being assembled; blocking as raw's readExact when wait.
    void takeRecordBytes(size_t n, bool wait);
    // The record being assembled is whole: its payload joins plain_.
    void openAssembled();
    // Room for one more payload at end_.
    uint8_t* payloadRoom();
    // Waits up to ms until more than have payload bytes are ready.
    bool waitForPayload(int ms, size_t have);

    static constexpr size_t kMaxAhead = 512 * 1024;
    IoHandler* raw_;
    std::unique_ptr<SecureVncAead> aead_;
    std::exception_ptr failure_;  // a record failed its check; nothing after it is read
    Bytes record_;                // the record being assembled
    size_t recordHave_ = 0;
    Bytes plain_;  // opened payload, read from pos_ to end_
    size_t pos_ = 0, end_ = 0;
    std::mutex writeMutex_;
    Bytes out_;  // under writeMutex_
};
