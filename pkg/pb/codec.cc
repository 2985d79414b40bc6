/*
 * Checks, completes, encodes and decodes protocol records by walking them through reflection. For
 * each message type a plan lists the fields worth visiting; it is built once from the descriptor
 * and its custom options, then cached. Marshal runs Check, completes a copy if something required
 * is absent, and serialises the result, while Unmarshal parses first and runs Check afterwards.
 * The plan cache is the state that calls share, and a lock guards it.
 */
#include "pkg/pb/codec.h"

#include <limits>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/timestamp.pb.h>

#include "pkg/pb/ids.h"
#include "pkg/pb/log_hook.h"
#include "pkg/pb/options.pb.h"
#include "pkg/pb/timestamp.h"
#include "platform/utf8/utf8.h"

namespace nyrda::pb {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Reflection;

enum class Kind { Identifier, String, Timestamp, Message };

// The id has a meaning only for Identifier fields. For Timestamp fields non_nullable stays false,
// so an absent timestamp is never created by completion.
struct FieldPlan {
  const FieldDescriptor* field;
  Kind kind;
  IdKind id = IdKind::None;
  bool non_nullable = false;
};

// The fields of one message type that the walk has to look at. Types
// without any such field (directly or below) have an empty plan.
struct Plan {
  std::vector<FieldPlan> fields;
};

// Plans are never removed or replaced, and each sits in its own allocation, so a reference
// returned by For stays valid after the lock is released and while other types are added.
class PlanCache {
 public:
  const Plan& For(const Descriptor* d) {
    {
      std::shared_lock lock(mu_);
      auto it = plans_.find(d);
      if (it != plans_.end()) return *it->second;
    }
    // The plan is built without holding the lock, so two threads may build one for the same type.
    // emplace keeps the first and the later one is dropped; both callers get the stored plan.
    auto plan = Build(d);
    std::unique_lock lock(mu_);
    auto [it, inserted] = plans_.emplace(d, std::move(plan));
    return *it->second;
  }

 private:
  static std::unique_ptr<Plan> Build(const Descriptor* d) {
    auto plan = std::make_unique<Plan>();
    for (int i = 0; i < d->field_count(); i++) {
      const FieldDescriptor* f = d->field(i);
      const auto& opts = f->options();
      // A field counts as not-nullable only when the option is present and false. Without the
      // option it stays nullable.
      bool non_nullable =
          opts.HasExtension(options::nullable) && !opts.GetExtension(options::nullable);
      switch (f->type()) {
        case FieldDescriptor::TYPE_BYTES: {
          IdKind id = IdKindFromName(opts.GetExtension(options::customtype));
          // Other bytes fields stay out of the plan, since any content is valid for them.
          if (id != IdKind::None) plan->fields.push_back({f, Kind::Identifier, id, non_nullable});
          break;
        }
        case FieldDescriptor::TYPE_STRING:
          plan->fields.push_back({f, Kind::String});
          break;
        case FieldDescriptor::TYPE_MESSAGE:
        case FieldDescriptor::TYPE_GROUP:
          if (f->message_type()->full_name() == "google.protobuf.Timestamp") {
            plan->fields.push_back({f, Kind::Timestamp});
          } else {
            // The sub-message's own plan is not built here but looked up when the walk reaches a
            // value, so a type that contains itself does not make Build loop. Map fields also
            // arrive here, as repeated entry messages, which is how their string keys and values
            // get checked.
            plan->fields.push_back({f, Kind::Message, IdKind::None, non_nullable});
          }
          break;
        default:
          break;
      }
    }
    return plan;
  }

  std::shared_mutex mu_;
  std::unordered_map<const Descriptor*, std::unique_ptr<Plan>> plans_;
};

PlanCache& Plans() {
  static PlanCache* cache = new PlanCache();  // process lifetime
  return *cache;
}

// Puts the field's full name in front of the inner text, as in "proto: field pkg.Msg.created:
// ...".
Error FieldError(const FieldDescriptor* f, const Error& inner) {
  return ErrProto.Newf("field {}: {}", f->full_name(), inner.Text());
}

Status CheckTimestamp(const FieldDescriptor* f, const Message& m) {
  const auto* ts = dynamic_cast<const google::protobuf::Timestamp*>(&m);
  google::protobuf::Timestamp copy;
  // The cast fails for a message built at run time from a descriptor, so its value is carried over
  // into the generated type through its encoding.
  if (ts == nullptr) {  // a dynamic message of the same type
    copy.ParsePartialFromString(m.SerializePartialAsString());
    ts = &copy;
  }
  auto st = ValidateTimestamp(*ts);
  if (!st) return std::unexpected(FieldError(f, st.error()));
  return Ok();
}

// Visits fields in descriptor order, descends into sub-messages and returns the first failure. The
// scratch string is there for reflection to use when a field is not stored as a std::string, so a
// returned reference must not be kept past the next read.
Status CheckMessage(const Message& m) {
  const Plan& plan = Plans().For(m.GetDescriptor());
  if (plan.fields.empty()) return Ok();
  const Reflection* r = m.GetReflection();
  std::string scratch;
  for (const auto& fp : plan.fields) {
    const FieldDescriptor* f = fp.field;
    if (f->is_repeated()) {
      int n = r->FieldSize(m, f);
      for (int i = 0; i < n; i++) {
        switch (fp.kind) {
          case Kind::Identifier: {
            const std::string& b = r->GetRepeatedStringReference(m, f, i, &scratch);
            // Identifier errors are passed on as they are, without the field name that string and
            // timestamp errors carry.
            NY_RETURN_IF_ERROR(CheckIdBytes(fp.id, b));
            break;
          }
          case Kind::String: {
            const std::string& s = r->GetRepeatedStringReference(m, f, i, &scratch);
            if (!ValidUTF8(s)) {
              return std::unexpected(
                  ErrProto.Newf("field {} contains invalid UTF-8", f->full_name()));
            }
            break;
          }
          case Kind::Timestamp:
            NY_RETURN_IF_ERROR(CheckTimestamp(f, r->GetRepeatedMessage(m, f, i)));
            break;
          case Kind::Message:
            NY_RETURN_IF_ERROR(CheckMessage(r->GetRepeatedMessage(m, f, i)));
            break;
        }
      }
      continue;
    }
    // Absent fields pass unchecked. A proto3 string without presence counts as absent when empty,
    // which is harmless because empty text is valid UTF-8.
    if (!r->HasField(m, f)) continue;
    switch (fp.kind) {
      case Kind::Identifier: {
        const std::string& b = r->GetStringReference(m, f, &scratch);
        NY_RETURN_IF_ERROR(CheckIdBytes(fp.id, b));
        break;
      }
      case Kind::String: {
        const std::string& s = r->GetStringReference(m, f, &scratch);
        if (!ValidUTF8(s)) {
          return std::unexpected(ErrProto.Newf("field {} contains invalid UTF-8", f->full_name()));
        }
        break;
      }
      case Kind::Timestamp:
        NY_RETURN_IF_ERROR(CheckTimestamp(f, r->GetMessage(m, f)));
        break;
      case Kind::Message:
        NY_RETURN_IF_ERROR(CheckMessage(r->GetMessage(m, f)));
        break;
    }
  }
  return Ok();
}

}  // namespace

bool ValidUTF8(std::string_view text) { return utf8::Valid(text); }

Status Check(const Message& msg) { return CheckMessage(msg); }

// Must look for exactly the gaps that Complete fills. If it missed one, MessageToWire would hand
// out the original record without the field.
bool NeedsCompletion(const Message& m) {
  const Plan& plan = Plans().For(m.GetDescriptor());
  const Reflection* r = m.GetReflection();
  for (const auto& fp : plan.fields) {
    const FieldDescriptor* f = fp.field;
    if (fp.kind == Kind::Identifier) {
      // A repeated identifier has no absent state: an element either exists, and Check has tested
      // its length, or is not in the list.
      if (!f->is_repeated() && !r->HasField(m, f)) return true;
      continue;
    }
    if (fp.kind != Kind::Message) continue;
    if (f->is_repeated()) {
      int n = r->FieldSize(m, f);
      for (int i = 0; i < n; i++) {
        if (NeedsCompletion(r->GetRepeatedMessage(m, f, i))) return true;
      }
    } else if (r->HasField(m, f)) {
      if (NeedsCompletion(r->GetMessage(m, f))) return true;
    } else if (fp.non_nullable) {
      // The missing sub-message is reason enough, even if its type holds no identifiers.
      return true;
    }
  }
  return false;
}

void Complete(Message* m) {
  const Plan& plan = Plans().For(m->GetDescriptor());
  const Reflection* r = m->GetReflection();
  for (const auto& fp : plan.fields) {
    const FieldDescriptor* f = fp.field;
    if (fp.kind == Kind::Identifier) {
      if (!f->is_repeated() && !r->HasField(*m, f)) {
        r->SetString(m, f, std::string(IdSize(fp.id), '\0'));
      }
      continue;
    }
    if (fp.kind != Kind::Message) continue;
    if (f->is_repeated()) {
      int n = r->FieldSize(*m, f);
      for (int i = 0; i < n; i++) Complete(r->MutableRepeatedMessage(m, f, i));
    } else if (r->HasField(*m, f) || fp.non_nullable) {
      // MutableMessage creates the sub-message when it is absent, and the recursion then fills in
      // the identifiers inside it. This ends as long as no type contains itself through
      // not-nullable fields alone.
      Complete(r->MutableMessage(m, f));
    }
  }
}

// The result points either at msg or into holder, so both must outlive its use. The caller's
// record is never modified; the copy is made only when there is a gap to fill.
Result<const Message*> MessageToWire(const Message& msg, std::unique_ptr<Message>* holder) {
  RouteLibraryLog();
  NY_RETURN_IF_ERROR(Check(msg));
  if (!NeedsCompletion(msg)) return &msg;
  holder->reset(msg.New());
  (*holder)->CopyFrom(msg);
  Complete(holder->get());
  return holder->get();
}

Result<std::string> Marshal(const Message& msg) {
  std::unique_ptr<Message> holder;
  const Message* wire = NY_TRY(MessageToWire(msg, &holder));
  std::string out;
  // Serialising can still fail after Check has passed, for instance when the encoding would exceed
  // the library's 2 GiB limit.
  if (!wire->SerializeToString(&out)) {
    return std::unexpected(ErrProto.Newf("cannot encode {}", msg.GetTypeName()));
  }
  return out;
}

Status Unmarshal(std::string_view data, Message* msg) {
  RouteLibraryLog();
  msg->Clear();
  // The parser takes an int length, so the size is compared first; narrowing a larger size would
  // hand it a wrong or negative length.
  if (data.size() > static_cast<size_t>(std::numeric_limits<int>::max()) ||
      !msg->ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    return std::unexpected(
        ErrProto.Newf("cannot parse invalid wire-format data ({})", msg->GetTypeName()));
  }
  return Check(*msg);
}

std::string String(const Message& msg) {
  google::protobuf::TextFormat::Printer p;
  p.SetSingleLineMode(true);
  // With this off, bytes outside ASCII are printed as octal escapes, so "é" appears as \303\251
  // and the text stays pure ASCII. Single-line mode leaves a space after the last field, which the
  // loop below removes.
  p.SetUseUtf8StringEscaping(false);
  std::string out;
  p.PrintToString(msg, &out);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace nyrda::pb
