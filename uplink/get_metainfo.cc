/*
 * Builds the metainfo database and its stream store from a configuration record, from the bottom
 * layer up. TLS options give a transport, which serves both the satellite connection and the
 * erasure-coded piece client. These, with the redundancy strategy, carry the segment store; the
 * stream store sits on that, and the bucket store and database come last. Settings are checked
 * just before the layer that needs them, so the first bad one ends the build with its error, and
 * some errors appear only after the connection step.
 */
#include <algorithm>
#include <cstring>

#include "pkg/eestream/rs.h"
#include "pkg/encryption/encryption.h"
#include "pkg/metainfo/kvmetainfo/kvmetainfo.h"
#include "pkg/storage/buckets/store.h"
#include "pkg/storage/ec/client.h"
#include "pkg/storage/segments/store.h"
#include "pkg/storage/streams/store.h"
#include "pkg/transport/transport.h"
#include "platform/fec/fec.h"
#include "platform/monitor/monitor.h"
#include "uplink/config.h"
#include "uplink/metainfo/metainfo.h"

namespace nyrda::uplink {

namespace {

monitor::Scope& mon = monitor::Package("uplink");

Result<MetainfoChain> getMetainfo(const Context& ctx, const Config& cfg, const identity::FullIdentity& ident) {
  auto tlsOpts = tlsopts::NewOptions(ident, cfg.TLS);
  if (!tlsOpts) return std::unexpected(tlsOpts.error());
  auto tc = transport::NewClientWithTimeout(*tlsOpts, cfg.Client.Timeout);

  if (cfg.Client.SatelliteAddr.empty()) return std::unexpected(nyrda::Error("satellite address not specified"));
  auto mi = metainfo::NewClient(ctx, *tc, cfg.Client.SatelliteAddr, cfg.Client.APIKey);
  if (!mi) return std::unexpected(Error.Newf("failed to connect to metainfo service: {}", mi.error().Text()));

  auto ec = ec::NewClient(tc, cfg.RS.MaxBufferMem.Int64());
  auto code = fec::FEC::New(cfg.RS.MinThreshold, cfg.RS.MaxThreshold);
  if (!code) return std::unexpected(Error.Newf("failed to create erasure coding client: {}", code.error().Text()));
  const int64_t shareSize = cfg.RS.ErasureShareSize.Int64();
  // The product is the data size of one stripe: 1024 * 29 = 29696 bytes with release defaults,
  // 4096 with development ones. Keeping it within int also makes the cast of shareSize below fit
  // when MinThreshold is at least 1.
  if (shareSize <= 0 || shareSize * cfg.RS.MinThreshold > INT_MAX) {
    return std::unexpected(Error.Newf("failed to create redundancy strategy: invalid erasure share size {}", shareSize));
  }
  auto rs = eestream::NewRedundancyStrategy(eestream::NewRSScheme(std::move(*code), static_cast<int>(shareSize)),
                                            cfg.RS.RepairThreshold, cfg.RS.SuccessThreshold);
  if (!rs) return std::unexpected(Error.Newf("failed to create redundancy strategy: {}", rs.error().Text()));

  const EncryptionScheme es = cfg.GetEncryptionScheme();
  // The segment store gets its limit in encrypted bytes, so the plain segment size is converted
  // first with the cipher and block size in use.
  auto maxEncryptedSegmentSize = encryption::CalcEncryptedSize(cfg.Client.SegmentSize.Int64(), es);
  if (!maxEncryptedSegmentSize) {
    return std::unexpected(
        Error.Newf("failed to calculate max encrypted segment size: {}", maxEncryptedSegmentSize.error().Text()));
  }
  auto segments = segments::NewSegmentStore(*mi, std::move(ec), *rs, cfg.Client.MaxInlineSize.Int64(),
                                            *maxEncryptedSegmentSize);

  // This test must come before the remainder below, which would otherwise divide by zero.
  const int64_t blockSize = cfg.Enc.BlockSize.Int64();
  if (blockSize <= 0) return std::unexpected(Error.New("EncryptionBlockSize must be larger than 0"));
  // A stripe has to hold a whole number of encryption blocks. With release defaults 29696 % 1024
  // is 0; a block size of 3000 would leave 2696 and be refused.
  if (shareSize * cfg.RS.MinThreshold % blockSize != 0) {
    return std::unexpected(Error.New("EncryptionBlockSize must be a multiple of ErasureShareSize * RS MinThreshold"));
  }

  // The root key is the passphrase's first 32 bytes, zero-padded; stored
  // data depends on exactly this, so there is no key derivation.
  auto key = std::make_shared<Key>();
  std::memcpy(key->Raw().data(), cfg.Enc.Key.data(), std::min(cfg.Enc.Key.size(), KeySize));

  auto streams = streams::NewStreamStore(segments, cfg.Client.SegmentSize.Int64(), key, es.BlockSize,
                                         es.Cipher);
  if (!streams) return std::unexpected(Error.Newf("failed to create stream store: {}", streams.error().Text()));

  // The last use of mi, segments and rs, which is why they can be moved here and not earlier. The
  // streams pointer is still needed for the result and is moved in the return.
  auto db = kvmetainfo::New(std::move(*mi), buckets::NewStore(*streams), *streams, std::move(segments), key,
                            es.BlockSize, std::move(*rs), cfg.Client.SegmentSize.Int64());
  return MetainfoChain{std::move(db), std::move(*streams)};
}

}  // namespace

Result<MetainfoChain> Config::GetMetainfo(const Context& ctx, const identity::FullIdentity& ident) const {
  // The parameter is const, so the task gets a local copy of the context, and the build runs with
  // that same copy. Done takes the result, success or error, and its return value goes to the
  // caller.
  Context c = ctx;
  auto task = mon.Task(c, "GetMetainfo");
  return task.Done(getMetainfo(c, *this, ident));
}

}  // namespace nyrda::uplink
