// Fuzz target for the NAT-PMP answers a gateway sends. The first two bytes
// of the input give the port asked for, the third whether the request was
// a removal; the rest is the answer. An answer confirms a mapping only when
// it is a well-formed success naming that port, and every answer gets a
// message.
#include <string>

#include "fuzz/fuzz.h"
#include "net/natpmp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::uint16_t port = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
    const std::uint32_t lifetime = data[2] & 1 ? 0 : 3600;
    const natpmp::bytes answer(data + 3, data + size);

    const std::string address = natpmp::externalAddressFromAnswer(answer);
    if (!address.empty())
        fuzz::check(answer.size() >= 12 && answer[0] == 0 && answer[1] == 128 && natpmp::readUInt16(answer, 2) == 0,
                    "an address comes from a well-formed success");

    std::string message;
    const bool confirmed = natpmp::mappingAnswerConfirms(answer, port, lifetime, message);
    fuzz::check(!message.empty(), "every answer gets a message");
    if (confirmed) {
        const std::uint16_t mapped = natpmp::readUInt16(answer, 10);
        fuzz::check(answer.size() >= 16 && answer[0] == 0 && answer[1] == 130 && natpmp::readUInt16(answer, 2) == 0 &&
                        (mapped == port || (lifetime == 0 && mapped == 0)),
                    "a confirmation is a well-formed success naming the port");
        fuzz::check(message == "mapped", "a confirmation says mapped");
    }
    return 0;
}
