// Properties of a received PUBLISH: the iterator walks them inside the property block, each step moves
// forward, and the values it gives lie inside the packet.
#include <mg_mqtt.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

static bool inside(struct mg_str part, const std::vector<uint8_t>& packet) {
    if (part.len == 0) return true;
    const char* start = reinterpret_cast<const char*>(packet.data());
    return part.buf >= start && part.buf + part.len <= start + packet.size();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 60000) return 0;
    // A PUBLISH of topic "t" whose property block is the input, walked also when the decoder refuses it.
    std::vector<uint8_t> packet = {0x30, 0, 0, 0, 0, 0x00, 0x01, 't'};
    size_t props = size;
    do {
        uint8_t byte = props % 128;
        props /= 128;
        if (props) byte |= 0x80;
        packet.push_back(byte);
    } while (props);
    size_t start = packet.size();
    packet.insert(packet.end(), data, data + size);
    size_t remaining = packet.size() - 5;
    for (int i = 0; i < 4; i++) packet[1 + i] = uint8_t((remaining >> (7 * i)) & 0x7f) | (i < 3 ? 0x80 : 0);
    struct mg_mqtt_message m;
    int rc = mg_mqtt_parse(packet.data(), packet.size(), &m);
    if (rc == MQTT_INCOMPLETE) abort();
    if (rc != MQTT_OK) {
        // Walk the block anyway, as a message whose properties were not checked.
        m = {};
        m.dgram = mg_str_n(reinterpret_cast<const char*>(packet.data()), packet.size());
        m.props_start = start;
        m.props_size = size;
    }
    struct mg_mqtt_prop prop;
    size_t previous = 0, count = 0;
    for (size_t ofs = mg_mqtt_next_prop(&m, &prop, 0); ofs; ofs = mg_mqtt_next_prop(&m, &prop, ofs)) {
        if (ofs <= previous || ofs > m.props_size) abort();
        if (mg_mqtt_prop_type(prop.id) < 0) abort();
        if (!inside(prop.key, packet) || !inside(prop.val, packet)) abort();
        previous = ofs;
        count++;
    }
    // A block the decoder took is walked to its end.
    if (rc == MQTT_OK && previous != m.props_size) abort();
    (void)count;
    return 0;
}
