// The device-software-info answer, decoded as it streams in: a SAX reader
// that fills the few records the client keeps and steps over everything
// else, so a large answer never stands in memory as a document.

#include <limits>
#include <streambuf>

#include "deployment/deviceinfoprovider/handler.hpp"
#include "util/format.hpp"

namespace nw::deviceinfoprovider {

namespace {

// An input buffer over a body that refuses to go past its limit.
class CappedBuf : public std::streambuf {
 public:
  // The body reader is held by reference and has to outlive this buffer. One block of 65,536 bytes
  // is reused for each read, so the raw input held in memory stays that small however long the
  // answer is.
  CappedBuf(httpclient::BodyReader& in, size_t limit) : in_(in), limit_(limit), buf_(1u << 16) {}

  bool overLimit() const { return over_; }
  const std::optional<Error>& readError() const { return err_; }

 protected:
  // Refills the block when the parser has used it up. A read error, an overrun and the real end of
  // the body all look like end of input to the parser, so the caller has to ask readError() and
  // overLimit() before it believes the parse result.
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    // A failure or an overrun is final: the body is not read again after either.
    if (over_ || err_) return traits_type::eof();
    auto n = in_.Read(buf_.data(), buf_.size());
    if (!n) {
      err_ = n.error();
      return traits_type::eof();
    }
    if (*n == 0) return traits_type::eof();
    total_ += *n;
    size_t keep = *n;
    if (total_ > limit_) {
      over_ = true;
      // What lies beyond the limit is never parsed.
      size_t beyond = total_ - limit_;
      // With a limit of 100, 90 bytes already counted and a read of 30, total_ is 120 and beyond
      // is 20, so 10 bytes are kept. A body of exactly the limit passes, as the test above is
      // strict; one more byte sets over_ and keeps nothing.
      keep = beyond >= keep ? 0 : keep - beyond;
      if (keep == 0) return traits_type::eof();
    }
    setg(buf_.data(), buf_.data(), buf_.data() + keep);
    return traits_type::to_int_type(*gptr());
  }

 private:
  httpclient::BodyReader& in_;
  size_t limit_;
  size_t total_ = 0;
  bool over_ = false;
  std::optional<Error> err_;
  std::vector<char> buf_;
};

// The reader's place in the answer, one frame per open object or array. Skip stands for a subtree
// nothing is kept from, and whatever opens inside it is Skip too, so frames still pair with
// closing brackets.
enum class Frame { Root, Models, Model, Apps, Versions, AppMap, AppRec, Skip };

// Receives the parser's events and writes straight into `out`. The place on the stack and the last
// key together decide what a value means. A callback that returns false stops the parse, with the
// reason in `error`.
class Reader {
 public:
  using json = nlohmann::json;
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  getDeviceSwInfoResponse out;
  std::optional<std::string> error;

  bool null() { return scalar("null", nullptr); }
  bool boolean(bool) { return scalar("bool", nullptr); }
  bool number_integer(number_integer_t v) { return appID(true, v); }
  // The parser reports non-negative integers here and negative ones through number_integer. A
  // value above the int64_t maximum, such as 9223372036854775808, is passed on as not fitting,
  // which matters only if it stands in appId.
  bool number_unsigned(number_unsigned_t v) {
    return appID(v <= static_cast<number_unsigned_t>(std::numeric_limits<int64_t>::max()), static_cast<int64_t>(v));
  }
  // An appId written as 7.0 arrives here as a float and is refused, although its value is whole.
  bool number_float(number_float_t, const string_t&) { return scalar("number", nullptr); }
  bool string(string_t& s) { return scalar("string", &s); }
  bool binary(binary_t&) { return scalar("binary", nullptr); }

  // The key stays until the next one replaces it, so the value event that follows can read it.
  // After a nested object closes, key_ is stale, but the next member brings its own key first.
  bool key(string_t& k) {
    key_ = std::move(k);
    return true;
  }

  bool start_object(std::size_t) { return push(true); }
  bool start_array(std::size_t) { return push(false); }
  bool end_object() { return pop(); }
  bool end_array() { return pop(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (!error) error = ex.what();
    return false;
  }

 private:
  bool fail(std::string why) {
    error = std::move(why);
    return false;
  }
  bool mismatch(std::string_view kind, std::string_view field, std::string_view type) {
    return fail(Sprintf("json: cannot unmarshal %s into field %s of type %s", kind, field, type));
  }

  // An empty stack reads as Skip, so a scalar that is the whole document lands in the Skip case of
  // scalar(), which tells it apart by checking frames_ again.
  Frame top() const { return frames_.empty() ? Frame::Skip : frames_.back(); }
  static bool knownAppField(const std::string& k) {
    return k == "appId" || k == "name" || k == "version" || k == "urlToBin" || k == "apiKeyToBin" || k == "hash";
  }

  // Opens an object or array. Each success pushes exactly one frame, Skip included, because pop()
  // removes one per closing bracket without looking at what it was.
  bool push(bool object) {
    std::string_view kind = object ? "object" : "array";
    if (frames_.empty()) {
      if (!object) return fail("json: cannot unmarshal array into value of type getDeviceSwInfoResponse");
      frames_.push_back(Frame::Root);
      return true;
    }
    Frame next = Frame::Skip;
    switch (top()) {
      case Frame::Root:
        if (key_ == "models" || key_ == "applicationMap") {
          if (!object) return mismatch(kind, key_, "map");
          next = key_ == "models" ? Frame::Models : Frame::AppMap;
        }
        break;
      case Frame::Models:
        if (!object) return mismatch(kind, "models", "model");
        model_ = &out.models[key_];
        next = Frame::Model;
        break;
      case Frame::Model:
        if (key_ == "applications") {
          if (!object) return mismatch(kind, "applications", "map");
          next = Frame::Apps;
        }
        break;
      case Frame::Apps:
        if (object) return mismatch(kind, "applications", "[]string");
        list_ = &(*model_)[key_];
        next = Frame::Versions;
        break;
      case Frame::Versions: return mismatch(kind, "applications", "string");
      case Frame::AppMap:
        if (!object) return mismatch(kind, "applicationMap", "deviceSwInfoApplication");
        // The record is emptied next, so a key that appears twice in the answer does not mix
        // fields of its first record into the second.
        rec_ = &out.applicationMap[key_];
        *rec_ = {};
        next = Frame::AppRec;
        break;
      case Frame::AppRec:
        // A known field must be a scalar, so a container there is an error. Unknown fields may
        // hold nested data, which is stepped over.
        if (knownAppField(key_)) return mismatch(kind, key_, key_ == "appId" ? "int" : "string");
        break;
      case Frame::Skip: break;
    }
    frames_.push_back(next);
    return true;
  }

  bool pop() {
    if (!frames_.empty()) frames_.pop_back();
    return true;
  }

  // A scalar member or item; s is the text of a string, else null.
  bool scalar(std::string_view kind, std::string* s) {
    // Null is accepted in every place and means an absent value; what it leaves behind depends on
    // the place.
    bool isNull = kind == "null";
    switch (top()) {
      case Frame::Root:
        if ((key_ == "models" || key_ == "applicationMap") && !isNull) return mismatch(kind, key_, "map");
        return true;
      case Frame::Models:
        if (!isNull) return mismatch(kind, "models", "model");
        // The bare lookup creates an empty entry, so a null model is present in the map but has no
        // firmware versions.
        out.models[key_];
        return true;
      case Frame::Model:
        if (key_ == "applications" && !isNull) return mismatch(kind, "applications", "map");
        return true;
      case Frame::Apps:
        if (!isNull) return mismatch(kind, "applications", "[]string");
        (*model_)[key_];
        return true;
      case Frame::Versions:
        if (s) list_->push_back(std::move(*s));
        else if (isNull) list_->emplace_back();
        else return mismatch(kind, "applications", "string");
        return true;
      case Frame::AppMap:
        if (!isNull) return mismatch(kind, "applicationMap", "deviceSwInfoApplication");
        out.applicationMap[key_] = {};
        return true;
      case Frame::AppRec: {
        if (!knownAppField(key_) || isNull) return true;
        // Integers were already taken by appID(), so a value that reaches this line is of another
        // type.
        if (key_ == "appId") return mismatch(kind, key_, "int");
        if (!s) return mismatch(kind, key_, "string");
        std::string* field = key_ == "name" ? &rec_->name : key_ == "version" ? &rec_->version
                           : key_ == "urlToBin" ? &rec_->urlToBin : key_ == "apiKeyToBin" ? &rec_->apiKeyToBin
                                                                    : &rec_->hash;
        *field = std::move(*s);
        return true;
      }
      case Frame::Skip:
        // A document that is just null gives an empty answer; another lone scalar is an error.
        if (frames_.empty() && !isNull)
          return fail(Sprintf("json: cannot unmarshal %s into value of type getDeviceSwInfoResponse", kind));
        return true;
    }
    return true;
  }

  // An integer: the app record's ID when that is where it stands.
  bool appID(bool fits, int64_t v) {
    if (top() == Frame::AppRec && key_ == "appId") {
      if (!fits) return mismatch("number", "appId", "int");
      rec_->appId = v;
      return true;
    }
    return scalar("number", nullptr);
  }

  std::vector<Frame> frames_;
  std::string key_;
  // These three point into `out` and are set when their frame opens. std::map does not move its
  // elements on insertion, so they stay valid while further entries are added.
  std::map<std::string, std::vector<std::string>>* model_ = nullptr;
  std::vector<std::string>* list_ = nullptr;
  deviceSwInfoApplication* rec_ = nullptr;
};

}  // namespace

Result<getDeviceSwInfoResponse> decodeDeviceSwInfo(httpclient::BodyReader& in, size_t limit) {
  CappedBuf buf(in, limit);
  std::istream stream(&buf);
  Reader reader;
  bool ok = nlohmann::json::sax_parse(stream, &reader, nlohmann::json::input_format_t::json, true);
  // Read errors and overruns are checked before the parse result, since either cuts the text short
  // and the parser would then blame the JSON syntax.
  if (buf.readError()) return Unexpected(*buf.readError());
  if (buf.overLimit()) return Err("answer larger than %d bytes", limit);
  if (!ok || reader.error) return Err("%s", reader.error ? *reader.error : std::string("invalid JSON"));
  return std::move(reader.out);
}

Result<getDeviceSwInfoResponse> decodeDeviceSwInfo(std::string_view text, size_t limit) {
  auto body = httpclient::StringBody(std::string(text));
  return decodeDeviceSwInfo(*body, limit);
}

}  // namespace nw::deviceinfoprovider
