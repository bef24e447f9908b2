#pragma once
// The reader of UPnP device descriptions: a map from element path to the
// element's text, and the seven facts of the root device taken from it.
// Used by the service's SSDP discovery and by the command-line SSDP
// listing.
//
//   auto d = ssdp::parseSSDPXml(body);  // "missing value for field ..." etc.
//   if (d) report(d->SerialNumber, d->ModelName, d->PresentationURL);

#include <map>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace nw::discovery::ssdp {

// The facts of /root/device that discovery needs.
struct xmlDevice {
  std::string FriendlyName;
  std::string Manufacturer;
  std::string ModelDescription;
  std::string ModelName;
  std::string ModelNumber;
  std::string SerialNumber;
  std::string PresentationURL;

  bool operator==(const xmlDevice&) const = default;
};

// Element path ("/root/device/serialNumber", local names without namespace
// prefixes) to the element's character data; of that, only the last piece
// counts, so an element with children gets the text after its last child
// (often white space). A later element of the same path replaces an
// earlier one. Comments, processing instructions and the DOCTYPE are
// skipped; no entity is declared or expanded beyond the five predefined
// ones and character references. A document that is not well formed, or
// one nested deeper than 64 elements or naming more than 1 MiB of paths,
// is an error.
Result<std::map<std::string, std::string>> parseXMLForXPath(std::string_view document);

// The seven facts, each required; serialNumber must contain twelve
// hexadecimal digits and presentationURL an http(s) URL with a path (the
// checks are not anchored). Fails with "missing value for field %s in XML"
// or "invalid value %s for field %s in XML" for the first field that does
// not pass.
Result<xmlDevice> parseSSDPXml(std::string_view document);

}  // namespace nw::discovery::ssdp
