// The public address an IP-echo service answers, which goes unescaped into the upload's limit
// query and its request header: only the text of an IPv4 or IPv6 address may pass. The C
// library's own reading of address texts is the reference.
#include "fuzz_support.h"
#include "services/file_uploader.h"

#include <arpa/inet.h>

namespace {

bool read_by_the_c_library(const QByteArray& text)
{
    unsigned char address[16];
    return inet_pton(AF_INET, text.constData(), address) == 1 || inet_pton(AF_INET6, text.constData(), address) == 1;
}

bool header_safe(const QString& text)
{
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        const bool hex = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F');
        if (!hex && u != ':' && u != '.')
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray bytes = input_bytes(data, size);
    const QString text = QString::fromUtf8(bytes);
    const bool accepted = is_ip_address_text(text);
    if (accepted)
        fuzz_check(header_safe(text), "an accepted address holds only hex digits, \":\" and \".\"");
    if (!bytes.contains('\0') && text.toUtf8() == bytes)
        fuzz_check(accepted == read_by_the_c_library(bytes), "addresses are read as the C library reads them");
    return 0;
}
