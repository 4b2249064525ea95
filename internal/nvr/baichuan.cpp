/*
 * Adapts the control package's Baichuan stream to the MediaSource interface and hands ingest the
 * two functions it needs.
 */
#include "internal/nvr/baichuan.hpp"

#include "internal/control/baichuan_stream.hpp"

namespace orvane::nvr {
namespace {

// Owns the stream and forwards each call to it, adding no state or locking of its own.
class BaichuanReader final : public ingest::MediaSource {
 public:
  explicit BaichuanReader(std::unique_ptr<control::BaichuanStream> s) : s_(std::move(s)) {}
  Result<media::MediaFrame> Read() override { return s_->Read(); }
  std::string Received() override { return s_->Received(); }
  void Close() override { s_->Close(); }

 private:
  std::unique_ptr<control::BaichuanStream> s_;
};

}  // namespace

ingest::BaichuanHooks BaichuanSource() {
  return {
      .open = [](const Context& ctx, const std::string& host, int port, int channel, const std::string& user,
                 const std::string& password,
                 const std::string& stream) -> Result<std::unique_ptr<ingest::MediaSource>> {
        auto s = control::OpenBaichuanStream(ctx, host, port, channel, user, password, stream);
        // The open error is passed on unchanged, so callers see the reader's own message.
        if (!s) return std::unexpected(s.error());
        // From here the returned source owns the stream, which is destroyed with it.
        return std::make_unique<BaichuanReader>(std::move(*s));
      },
      .channel_of = [](std::string_view url) { return control::ChannelOfURL(url); },
  };
}

}  // namespace orvane::nvr
