#include "plugins/sbt/read_reply_decoder.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "google/protobuf/wire_format_lite.h"
#include "grpcpp/support/slice.h"
#include "open_util/base/contiguous_buffer.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

using google::protobuf::internal::WireFormatLite;
using bridge::ddw_portal::stub::ReadResult;

// Reads a message's bytes front to back across the slices they came in,
// appending every byte it reads or skips to the sink, when one is set.
class SliceReader {
 public:
  explicit SliceReader(const std::vector<grpc::Slice>& slices)
      : slices_(slices) {
    PassEmptySlices();
  }

  bool AtEnd() const { return slice_ == slices_.size(); }
  int64_t position() const { return position_; }
  void set_sink(std::string* sink) { sink_ = sink; }

  // Reads one byte; false at the end.
  bool ReadByte(uint8_t* byte) {
    if (AtEnd()) return false;
    *byte = slices_[slice_].begin()[offset_];
    if (sink_ != nullptr) sink_->push_back(static_cast<char>(*byte));
    Advance(1);
    return true;
  }

  // Passes `count` bytes; false when fewer are left.
  bool Skip(int64_t count) {
    while (count > 0) {
      if (AtEnd()) return false;
      const grpc::Slice& slice = slices_[slice_];
      const size_t step =
          std::min<size_t>(static_cast<size_t>(count), slice.size() - offset_);
      if (sink_ != nullptr) {
        sink_->append(reinterpret_cast<const char*>(slice.begin()) + offset_,
                      step);
      }
      Advance(step);
      count -= static_cast<int64_t>(step);
    }
    return true;
  }

 private:
  void Advance(size_t count) {
    offset_ += count;
    position_ += static_cast<int64_t>(count);
    PassEmptySlices();
  }

  void PassEmptySlices() {
    while (slice_ < slices_.size() && offset_ == slices_[slice_].size()) {
      ++slice_;
      offset_ = 0;
    }
  }

  const std::vector<grpc::Slice>& slices_;
  size_t slice_ = 0;
  size_t offset_ = 0;
  int64_t position_ = 0;
  std::string* sink_ = nullptr;
};

// The varints below are read with the limits protobuf's own parser sets, so
// that bytes it refuses are refused here too rather than passed on
// re-encoded: a tag takes at most 5 bytes (bits past the 32nd are
// dropped), a length at most 5 and stays below 2^31, any other varint at
// most 10.

bool ReadTag(SliceReader* in, uint32_t* tag) {
  uint32_t value = 0;
  for (int i = 0; i < 5; ++i) {
    uint8_t byte = 0;
    if (!in->ReadByte(&byte)) return false;
    value |= static_cast<uint32_t>(byte & 0x7f) << (7 * i);
    if (byte < 0x80) {
      *tag = value;
      return true;
    }
  }
  return false;
}

bool ReadLength(SliceReader* in, int64_t* length) {
  int64_t value = 0;
  for (int i = 0; i < 5; ++i) {
    uint8_t byte = 0;
    if (!in->ReadByte(&byte)) return false;
    if (i == 4 && byte >= 8) return false;
    value |= static_cast<int64_t>(byte & 0x7f) << (7 * i);
    if (byte < 0x80) {
      *length = value;
      return true;
    }
  }
  return false;
}

bool SkipVarint(SliceReader* in) {
  for (int i = 0; i < 10; ++i) {
    uint8_t byte = 0;
    if (!in->ReadByte(&byte)) return false;
    if (byte < 0x80) return true;
  }
  return false;
}

// Passes the rest of the field whose `tag` was just read, groups with all
// they hold. Group nesting is tracked in a list rather than by recursion,
// so no input can exhaust the stack; how deep groups may nest is left to
// the standard parse the passed bytes go to. False when the field's end
// cannot be found, or where protobuf's parser would stop on the bytes: a
// tag 0, an unknown wire type, an end of group that closes no open group.
bool SkipField(SliceReader* in, uint32_t tag) {
  std::vector<int> open_groups;  // Their field numbers, innermost last.
  for (;;) {
    if (tag == 0) return false;
    const int number = WireFormatLite::GetTagFieldNumber(tag);
    switch (WireFormatLite::GetTagWireType(tag)) {
      case WireFormatLite::WIRETYPE_VARINT:
        if (!SkipVarint(in)) return false;
        break;
      case WireFormatLite::WIRETYPE_FIXED64:
        if (!in->Skip(8)) return false;
        break;
      case WireFormatLite::WIRETYPE_FIXED32:
        if (!in->Skip(4)) return false;
        break;
      case WireFormatLite::WIRETYPE_LENGTH_DELIMITED: {
        int64_t length = 0;
        if (!ReadLength(in, &length) || !in->Skip(length)) return false;
        break;
      }
      case WireFormatLite::WIRETYPE_START_GROUP:
        open_groups.push_back(number);
        break;
      case WireFormatLite::WIRETYPE_END_GROUP:
        if (open_groups.empty() || open_groups.back() != number) return false;
        open_groups.pop_back();
        break;
      default:
        return false;
    }
    if (open_groups.empty()) return true;
    if (!ReadTag(in, &tag)) return false;
  }
}

// Appends [begin, begin + length) of the message whose bytes are `slices`
// to *out as references to those slices.
void ReferenceRange(const std::vector<grpc::Slice>& slices, int64_t begin,
                    int64_t length, ZeroCopyBuffer* out) {
  int64_t slice_start = 0;
  for (const grpc::Slice& slice : slices) {
    if (length == 0) return;
    const int64_t size = static_cast<int64_t>(slice.size());
    if (begin < slice_start + size) {
      const int64_t from = begin - slice_start;
      const int64_t count = std::min(length, size - from);
      // The block holds its own reference to the bytes and drops it when
      // the last holder lets go, on whatever thread that is.
      auto* held = new grpc::Slice(slice.sub(from, from + count));
      auto block = std::make_shared<ContiguousBuffer>();
      block->Reset(const_cast<uint8_t*>(held->begin()), count,
                   [held](void*) { delete held; });
      out->Append(std::move(block));
      begin += count;
      length -= count;
    }
    slice_start += size;
  }
}

}  // namespace

void ReadReply::Clear() {
  result.Clear();
  data->Clear();
}

bool DecodeReadReply(const grpc::ByteBuffer& bytes, ReadReply* reply) {
  reply->Clear();
  std::vector<grpc::Slice> slices;
  if (!bytes.Dump(&slices).ok()) return false;

  // Every field but the data goes to `head` byte for byte, tag and all, for
  // the standard parse; only the last data field's place is kept.
  static constexpr uint32_t kDataTag = WireFormatLite::MakeTag(
      ReadResult::kDataFieldNumber, WireFormatLite::WIRETYPE_LENGTH_DELIMITED);
  std::string head;
  std::string tag_bytes;
  int64_t data_begin = 0;
  int64_t data_length = 0;
  SliceReader in(slices);
  while (!in.AtEnd()) {
    tag_bytes.clear();
    in.set_sink(&tag_bytes);
    uint32_t tag = 0;
    if (!ReadTag(&in, &tag)) return false;
    if (tag == kDataTag) {
      in.set_sink(nullptr);
      int64_t length = 0;
      if (!ReadLength(&in, &length)) return false;
      data_begin = in.position();
      data_length = length;
      if (!in.Skip(length)) return false;
      continue;
    }
    head += tag_bytes;
    in.set_sink(&head);
    if (!SkipField(&in, tag)) return false;
  }
  if (!reply->result.ParseFromString(head)) return false;
  if (data_length > 0) {
    ReferenceRange(slices, data_begin, data_length, reply->data.get());
  }
  return true;
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

namespace grpc {

Status SerializationTraits<talvenor::plugins::sbt::ReadReply, void>::Deserialize(
    ByteBuffer* buffer, talvenor::plugins::sbt::ReadReply* reply) {
  if (buffer == nullptr) {
    return Status(StatusCode::INTERNAL, "No payload");
  }
  const bool decoded = talvenor::plugins::sbt::DecodeReadReply(*buffer, reply);
  buffer->Clear();
  if (!decoded) {
    return Status(StatusCode::INTERNAL, "Reply does not decode as ReadResult");
  }
  return Status::OK;
}

}  // namespace grpc
