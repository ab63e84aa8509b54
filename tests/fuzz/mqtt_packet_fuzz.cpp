// MQTT packets come from the broker. A packet the decoder takes lies inside the input, its parts lie
// inside the packet, and decoding is the same whatever follows it.
#include <mg_mqtt.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

static bool inside(struct mg_str part, struct mg_str whole) {
    if (part.len == 0) return true;
    return part.buf >= whole.buf && part.buf + part.len <= whole.buf + whole.len;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    struct mg_mqtt_message m;
    int rc = mg_mqtt_parse(data, size, &m);
    if (rc != MQTT_OK) {
        if (rc != MQTT_INCOMPLETE && rc != MQTT_MALFORMED) abort();
        return 0;
    }
    if (m.dgram.buf != reinterpret_cast<const char*>(data) || m.dgram.len > size || m.dgram.len < 2) abort();
    if (m.dgram.len > MG_MQTT_MAX_PACKET) abort();
    if (!inside(m.topic, m.dgram) || !inside(m.data, m.dgram)) abort();
    if (m.props_start && m.props_start + m.props_size > m.dgram.len) abort();
    if (m.cmd == MQTT_CMD_PUBLISH && (m.qos > 2 || (m.qos > 0 && m.id == 0))) abort();
    // The same packet followed by other bytes decodes the same.
    std::vector<uint8_t> longer(data, data + m.dgram.len);
    longer.push_back(0xff);
    struct mg_mqtt_message again;
    if (mg_mqtt_parse(longer.data(), longer.size(), &again) != MQTT_OK) abort();
    if (again.dgram.len != m.dgram.len || again.cmd != m.cmd || again.id != m.id) abort();
    // Every strict prefix asks for more.
    if (m.dgram.len > 2 && mg_mqtt_parse(data, m.dgram.len - 1, &again) != MQTT_INCOMPLETE) abort();
    return 0;
}
