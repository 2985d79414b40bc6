// The two migrations of the PostgreSQL key-value table, carried as embedded,
// gzip-compressed data. Nothing in the program runs them; they are loaded only
// on request.
//
// Thread safety: the tables are filled during static initialisation and only
// read afterwards; every function may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errs/errs.h"
#include "platform/time/time.h"

namespace nyrda::schema {

class bindataFileInfo {
 public:
  bindataFileInfo(std::string name, int64_t size, uint32_t mode, nyrda::Time modTime)
      : name_(std::move(name)), size_(size), mode_(mode), modTime_(modTime) {}
  const std::string& Name() const { return name_; }
  int64_t Size() const { return size_; }            // the decompressed size
  uint32_t Mode() const { return mode_; }           // 0644
  nyrda::Time ModTime() const { return modTime_; }  // shown in the local zone
  bool IsDir() const { return false; }
  const void* Sys() const { return nullptr; }

 private:
  std::string name_;
  int64_t size_;
  uint32_t mode_;
  nyrda::Time modTime_;
};

struct asset {
  std::string bytes;
  bindataFileInfo info;
};

using AssetFunc = std::function<Result<asset>()>;

struct bintree {
  AssetFunc Func;
  std::map<std::string, bintree> Children;
};

// Decompresses gzip data; any failure (also one found only at the end of the
// stream) gives the plain error "Read %q: %v" with the name.
Result<std::string> bindataRead(std::string_view data, std::string_view name);

// The loaders of the two files.
Result<asset> _2018092201_initialTablesUpSql();
Result<asset> _2018092201_initialTablesDownSql();

// The file table and the directory tree.
const std::map<std::string, AssetFunc>& _bindata();
const bintree& _bintree();

// The content of a named file, or "Asset %s not found".
Result<std::string> Asset(std::string_view name);
// The file information of a named file, or "AssetInfo %s not found".
Result<bindataFileInfo> AssetInfo(std::string_view name);
// The names of every embedded file, sorted.
std::vector<std::string> AssetNames();
// The names directly below a directory ("" for the root), or "Error %s not found".
Result<std::vector<std::string>> AssetDir(std::string_view name);

}  // namespace nyrda::schema
