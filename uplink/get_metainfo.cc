#include <algorithm>
#include <cstring>

#include "pkg/metainfo/kvmetainfo/kvmetainfo.h"
#include "pkg/storage/buckets/store.h"
#include "pkg/storage/ec/client.h"
#include "pkg/transport/transport.h"
#include "platform/monitor/monitor.h"
#include "uplink/config.h"
#include "uplink/datapath/datapath.h"
#include "uplink/metainfo/metainfo.h"

namespace nyrda::uplink {

namespace {

monitor::Scope& mon = monitor::Package("uplink");

// The block size must be positive and divide one stripe.
Status checkBlockSize(const Config& cfg) {
  const int64_t blockSize = cfg.Enc.BlockSize.Int64();
  if (blockSize <= 0) return Unexpected(Error.New("EncryptionBlockSize must be larger than 0"));
  if (cfg.RS.ErasureShareSize.Int64() * cfg.RS.MinThreshold % blockSize != 0) {
    return Unexpected(
        Error.New("EncryptionBlockSize must be a multiple of ErasureShareSize * RS MinThreshold"));
  }
  return Ok();
}

Result<MetainfoChain> getMetainfo(const Context& ctx, const Config& cfg,
                                  const identity::FullIdentity& ident) {
  auto tlsOpts = NY_TRY(tlsopts::NewOptions(ident, cfg.TLS));
  auto tc = transport::NewClientWithTimeout(tlsOpts, cfg.Client.Timeout);

  if (cfg.Client.SatelliteAddr.empty())
    return Unexpected(nyrda::Error("satellite address not specified"));
  auto mi = metainfo::NewClient(ctx, *tc, cfg.Client.SatelliteAddr, cfg.Client.APIKey);
  if (!mi)
    return Unexpected(Error.Newf("failed to connect to metainfo service: {}", mi.error().Text()));

  datapath::Settings settings;
  settings.RS = {cfg.RS.MinThreshold, cfg.RS.RepairThreshold, cfg.RS.SuccessThreshold,
                 cfg.RS.MaxThreshold, cfg.RS.ErasureShareSize.Int64()};
  settings.Encryption = cfg.GetEncryptionScheme();
  settings.SegmentSize = cfg.Client.SegmentSize.Int64();
  settings.MaxInlineSize = cfg.Client.MaxInlineSize.Int64();

  // The root key is the passphrase's first 32 bytes, zero-padded; stored
  // data depends on exactly this, so there is no key derivation.
  auto key = std::make_shared<Key>();
  std::memcpy(key->Raw().data(), cfg.Enc.Key.data(), std::min(cfg.Enc.Key.size(), KeySize));

  auto ec = ec::NewClient(tc, cfg.RS.MaxBufferMem.Int64());
  auto path = datapath::Build(*mi, std::move(ec), settings, key);
  // The block size is checked once the segment store stands and before the
  // stream store is made, so its failure comes after those of the steps
  // before and ahead of the stream store's.
  if (!path && path.error().step != datapath::Step::StreamStore)
    return Unexpected(datapath::Worded(path.error(), Error));
  NY_RETURN_IF_ERROR(checkBlockSize(cfg));
  if (!path) return Unexpected(datapath::Worded(path.error(), Error));

  auto db = kvmetainfo::New(std::move(*mi), buckets::NewStore(path->Streams), path->Streams,
                            std::move(path->Segments), key, settings.Encryption.BlockSize,
                            std::move(path->Strategy), settings.SegmentSize);
  return MetainfoChain{std::move(db), std::move(path->Streams)};
}

}  // namespace

Result<MetainfoChain> Config::GetMetainfo(const Context& ctx,
                                          const identity::FullIdentity& ident) const {
  Context c = ctx;
  auto task = mon.Task(c, "GetMetainfo");
  return task.Done(getMetainfo(c, *this, ident));
}

}  // namespace nyrda::uplink
