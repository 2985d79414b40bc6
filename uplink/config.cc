/*
 * Describes the configuration record to the flag binder and turns parts of the bound record into
 * the schemes used for buckets. Config::Describe opens a section per member, and the section's own
 * Describe hands the walker a name, a reference to the field and a tag with its help and defaults.
 * Names and nesting together form the keys, so renaming a string here renames a flag. The two Get
 * methods read whatever the record holds at the call and narrow it without a range check.
 */
#include "uplink/config.h"

namespace nyrda::uplink {

namespace {

// The TLS options' record belongs to tlsopts, which knows nothing of the
// binder; these views describe it where the client record binds it.
struct extensionsSection {
  // A reference, so that binding reaches the caller's record. The view itself is a local that ends
  // with the enclosing Describe; flags parsed later still work because the walker was given fields
  // of c, not of the view.
  extensions::Config& c;
  void Describe(cfgstruct::Walker& w) {
    w.Field(
        "Revocation", c.Revocation,
        R"t(help:"if true, client leaves may contain the most recent certificate revocation for the current certificate" default:"true")t");
    w.Field(
        "WhitelistSignedLeaf", c.WhitelistSignedLeaf,
        R"t(help:"if true, client leaves must contain a valid \"signed certificate extension\" (NB: verified against certs in the peer ca whitelist; i.e. if true, a whitelist must be provided)" default:"false")t");
  }
};

struct tlsSection {
  tlsopts::Config& c;
  void Describe(cfgstruct::Walker& w) {
    w.Field(
        "RevocationDBURL", c.RevocationDBURL,
        R"t(help:"url for revocation database (e.g. bolt://some.db OR redis://127.0.0.1:6378?db=2&password=xyz789)" default:"bolt://$CONFDIR/revocations.db")t");
    w.Field(
        "PeerCAWhitelistPath", c.PeerCAWhitelistPath,
        R"t(help:"path to the CA cert whitelist (peer identities must be signed by one these to be verified). this will override the default peer whitelist" default:"")t");
    w.Field("UsePeerCAWhitelist", c.UsePeerCAWhitelist,
            R"t(help:"if true, uses peer ca whitelist checking" default:"false")t");
    w.Field(
        "PeerIDVersions", c.PeerIDVersions,
        R"t(help:"identity version(s) the server will be allowed to talk to" default:"latest")t");
    extensionsSection ext{c.Extensions};
    w.Record("Extensions", ext);
  }
};

}  // namespace

void ClientConfig::Describe(cfgstruct::Walker& w) {
  // Because of noprefix the key is "api-key", not "client.api-key".
  w.Field("APIKey", APIKey,
          R"t(help:"the api key to use for the satellite" default:"" noprefix:"true")t");
  w.Field(
      "SatelliteAddr", SatelliteAddr,
      R"t(help:"the address to use for the satellite" devDefault:"127.0.0.1:10000" releaseDefault:"127.0.0.1:7777" noprefix:"true")t");
  w.Field("MaxInlineSize", MaxInlineSize,
          R"t(help:"max inline segment size in bytes" default:"4KiB")t");
  w.Field("SegmentSize", SegmentSize, R"t(help:"the size of a segment in bytes" default:"64MiB")t");
  w.Field("Timeout", Timeout, R"t(help:"timeout for request" default:"0h0m20s")t");
}

void RSConfig::Describe(cfgstruct::Walker& w) {
  w.Field(
      "MaxBufferMem", MaxBufferMem,
      R"t(help:"maximum buffer memory (in bytes) to be allocated for read buffers" default:"4MiB")t");
  // Share size times MinThreshold is one stripe, which GetMetainfo requires to be a multiple of
  // Enc.BlockSize. The defaults fit: 29 x 1 KiB in release and 4 x 1 KiB in development, both
  // divisible by 1 KiB.
  w.Field("ErasureShareSize", ErasureShareSize,
          R"t(help:"the size of each new erasure sure in bytes" default:"1KiB")t");
  // The four counts depend on each other, so change them together: the erasure code wants 1 <= min
  // <= max <= 256, and a repair count above the success count is refused when the strategy is
  // built.
  w.Field(
      "MinThreshold", MinThreshold,
      R"t(help:"the minimum pieces required to recover a segment. k." releaseDefault:"29" devDefault:"4")t");
  w.Field(
      "RepairThreshold", RepairThreshold,
      R"t(help:"the minimum safe pieces before a repair is triggered. m." releaseDefault:"35" devDefault:"6")t");
  w.Field(
      "SuccessThreshold", SuccessThreshold,
      R"t(help:"the desired total pieces for a segment. o." releaseDefault:"80" devDefault:"8")t");
  w.Field(
      "MaxThreshold", MaxThreshold,
      R"t(help:"the largest amount of pieces to encode to. n." releaseDefault:"130" devDefault:"10")t");
}

void EncryptionConfig::Describe(cfgstruct::Walker& w) {
  w.Field("Key", Key, R"t(help:"root key for encrypting the data" default:"")t");
  w.Field("BlockSize", BlockSize, R"t(help:"size (in bytes) of encrypted blocks" default:"1KiB")t");
  w.Field(
      "DataType", DataType,
      R"t(help:"Type of encryption to use for content and metadata (1=AES-GCM, 2=SecretBox)" default:"1")t");
  // Neither scheme below carries this value; GetEncryptionScheme reads DataType only.
  w.Field(
      "PathType", PathType,
      R"t(help:"Type of encryption to use for paths (0=Unencrypted, 1=AES-GCM, 2=SecretBox)" default:"1")t");
}

void Config::Describe(cfgstruct::Walker& w) {
  w.Record("Client", Client);
  w.Record("RS", RS);
  w.Record("Enc", Enc);
  // TLS goes through a view because its description lives in tlsSection, while the other sections
  // describe themselves.
  tlsSection tls{TLS};
  w.Record("TLS", tls);
}

RedundancyScheme Config::GetRedundancyScheme() const {
  // The casts keep the low 16 bits, so a MinThreshold of 65543 becomes 7. RS.ErasureShareSize is
  // not passed on here.
  return RedundancyScheme{
      .Algorithm = ReedSolomon,
      .ShareSize = 0,
      .RequiredShares = static_cast<int16_t>(RS.MinThreshold),
      .RepairShares = static_cast<int16_t>(RS.RepairThreshold),
      .OptimalShares = static_cast<int16_t>(RS.SuccessThreshold),
      .TotalShares = static_cast<int16_t>(RS.MaxThreshold),
  };
}

EncryptionScheme Config::GetEncryptionScheme() const {
  // DataType keeps its low 8 bits before it becomes a Cipher: 258 turns into 2, SecretBox.
  return EncryptionScheme{
      .Cipher = static_cast<Cipher>(static_cast<uint8_t>(Enc.DataType)),
      .BlockSize = Enc.BlockSize.Int32(),
  };
}

}  // namespace nyrda::uplink
