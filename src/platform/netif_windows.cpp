// Network adapters on Windows, where no network-class directory exists.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <cstdio>

#include "platform/platform.h"

namespace platform {

common::Result<std::vector<NetAdapter>> ListNetAdapters() {
  using R = common::Result<std::vector<NetAdapter>>;
  // The address lists are left out because only names, hardware address, type and state are read
  // below.
  const ULONG flags =
      GAA_FLAG_SKIP_UNICAST | GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  // Starting as an overflow gets the loop entered the first time.
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // The list can grow between the size query and the call; try a few times.
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.resize(size);
    // On overflow the call writes the size it needs into size, so the next round's resize makes
    // room for it.
    rc = ::GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  // A machine without adapters is an empty list, not an error.
  if (rc == ERROR_NO_DATA) return R::Ok({});
  if (rc != NO_ERROR) return R::Err("GetAdaptersAddresses: error " + std::to_string(rc));

  std::vector<NetAdapter> out;
  // The entries and their strings point into buf, which must stay untouched until the walk ends.
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    NetAdapter n;
    n.name = a->FriendlyName ? Narrow(a->FriendlyName) : std::string(a->AdapterName ? a->AdapterName : "");
    n.description = a->Description ? Narrow(a->Description) : std::string();
    for (ULONG i = 0; i < a->PhysicalAddressLength; ++i) {
      // Room for a colon, two hex digits and the terminator: bytes 00 1a 2b become "00:1a:2b".
      char part[4];
      std::snprintf(part, sizeof part, i ? ":%02x" : "%02x", a->PhysicalAddress[i]);
      n.mac += part;
    }
    n.ethernet = a->IfType == IF_TYPE_ETHERNET_CSMACD;
    n.up = a->OperStatus == IfOperStatusUp;
    out.push_back(std::move(n));
  }
  return R::Ok(std::move(out));
}

}  // namespace platform
