/*
 * Reads the sensor from a periodic timer on the service's event loop, averages the reading with
 * those before it and turns the mean into a light level. light_sensor_srv builds the single
 * instance; after that light_sensor_sample passes each good reading to
 * light_sensor_data_add_measurement, copies the resulting level to the field the getter reads and
 * publishes an event when it differs from the last one. The averaging and mapping functions need
 * only a LightSensorData, neither the service nor the sensor.
 */
#include "light_sensor.h"

#include <math.h>
#include <stdlib.h>

#include "kelo_check.h"
#include "kelo_event_loop.h"
#include "kelo_event_loop_timer.h"
#include "kelo_hal_i2c.h"
#include "kelo_hal_light_sensor.h"
#include "kelo_log.h"
#include "kelo_pubsub.h"
#include "kelo_record.h"
#include "power.h"

#define TAG "LightSensor"

#define LIGHT_SENSOR_PERIOD_MS 1000U

/* Written by the service thread and read by the getters from others. light_level takes over
   data.light_level once a reading is fully processed; light_level_previous is the level of the
   last event, or 0 before the first. */
typedef struct {
    KeloEventLoop* event_loop;
    KeloEventLoopTimer* timer;
    KeloPubSub* pubsub;
    LightSensorData data;
    LightSensorLevel light_level_previous;
    volatile LightSensorLevel light_level;
    bool sensor_alive;
} LightSensor;

/* Set before the record exists: the brightness control reads the level as soon as it can open it. */
static LightSensor* light_sensor_instance = NULL;

/* ---- averaging and mapping ---- */

void light_sensor_data_init(LightSensorData* data) {
    kelo_check(data);
    data->config = (LightSensorDataConfig){
        .window_size = LIGHT_SENSOR_WINDOW_SIZE,
        .light_level_max = 10,
        .lux_min = 10.0f,
        .lux_max = 10000.0f,
        .use_logarithmic_mapping = true,
    };
    /* A ring filled with lux_min lets the mean divide by the whole window from the first reading
       on. The mean therefore climbs in steps: a first reading of 1010 lux gives (1010 + 4 * 10) /
       5 = 210 lux. */
    for(size_t i = 0; i < LIGHT_SENSOR_WINDOW_SIZE; i++) data->measurements[i] = data->config.lux_min;
    data->measurement_index = 0;
    data->lux_mean = data->config.lux_min;
    data->lux_instant = data->config.lux_min;
    data->light_level = 0;
}

/* With the device's limits 100 lux gives 10 * log(10) / log(1000) = 3.33, so level 3, and 1000 lux
   gives 6.67, so level 7. lux_max must be above lux_min, and lux_min above 0 for the logarithm. */
LightSensorLevel light_sensor_data_lux_to_level(const LightSensorData* data, float lux) {
    const LightSensorDataConfig* config = &data->config;
    /* The negated test also catches NaN, for which each comparison is false; a plain "lux <
       lux_min" would let it through to the logarithm. */
    if(!(lux >= config->lux_min)) lux = config->lux_min;
    if(lux > config->lux_max) lux = config->lux_max;
    float level;
    if(config->use_logarithmic_mapping) {
        level = (float)config->light_level_max * (logf(lux) - logf(config->lux_min)) /
                (logf(config->lux_max) - logf(config->lux_min));
    } else {
        level = (float)config->light_level_max * (lux - config->lux_min) / (config->lux_max - config->lux_min);
    }
    /* Float rounding can push the quotient slightly past either end, so the result is bounded
       again before it is narrowed to one byte. */
    if(level < 0.0f) level = 0.0f;
    if(level > (float)config->light_level_max) level = (float)config->light_level_max;
    LightSensorLevel result = (LightSensorLevel)lroundf(level);
    kelo_log_print_format(KeloLogLevelTrace, TAG, "Light mapping: lux=%.2f -> level=%d (mode=%s)", (double)lux, result,
                          config->use_logarithmic_mapping ? "logarithmic" : "linear");
    return result;
}

/* window_size must be 1 to LIGHT_SENSOR_WINDOW_SIZE, because it is the modulus, the divisor and
   the bound of the index into measurements. */
void light_sensor_data_add_measurement(LightSensorData* data, float lux) {
    kelo_check(data);
    size_t window = data->config.window_size;
    data->lux_instant = lux;
    data->measurements[data->measurement_index] = lux;
    data->measurement_index = (data->measurement_index + 1) % window;
    /* Summing the ring afresh keeps float rounding errors from building up as they would in a
       running total. */
    float sum = 0.0f;
    for(size_t i = 0; i < window; i++) sum += data->measurements[i];
    data->lux_mean = sum / (float)window;
    data->light_level = light_sensor_data_lux_to_level(data, data->lux_mean);
    kelo_log_print_format(KeloLogLevelTrace, TAG, "new Lux: %.2f. New sum: %.2f. New mean: %.2f. level: %d",
                          (double)lux, (double)sum, (double)data->lux_mean, data->light_level);
}

/* ---- API ---- */

static LightSensor* light_sensor_get(void) {
    kelo_check(light_sensor_instance);
    return light_sensor_instance;
}

float light_sensor_get_lux(void) {
    return light_sensor_get()->data.lux_mean;
}

float light_sensor_get_lux_instant(void) {
    return light_sensor_get()->data.lux_instant;
}

LightSensorLevel light_sensor_get_light_level(void) {
    return light_sensor_get()->light_level;
}

bool light_sensor_get_raw_data(LightSensorLightWavelength wavelength, uint16_t* raw) {
    kelo_check(raw);
    /* The cast below passes the number on unchanged, so the HAL's enum has to use the same values
       for these two wavelengths. */
    if(wavelength != LightSensorLightWavelength600nm && wavelength != LightSensorLightWavelength840nm) return false;
    return kelo_hal_light_sensor_read_raw(&kelo_hal_i2c_handle_1, (KeloHalLightSensorLightWavelength)wavelength, raw);
}

/* ---- sampling ---- */

static void light_sensor_sample(void* context) {
    LightSensor* sensor = context;
    if(!sensor->sensor_alive) return;
    float lux = 0.0f;
    /* A failed read leaves the ring, the mean and the level as they were, and the next tick tries
       again. */
    if(!kelo_hal_light_sensor_read_lux(&kelo_hal_i2c_handle_1, &lux)) {
        kelo_log_print_format(KeloLogLevelError, TAG, "Failed to read light sensor");
        return;
    }
    kelo_log_print_format(KeloLogLevelTrace, TAG, "Light sensor: %.2f lux", (double)lux);
    light_sensor_data_add_measurement(&sensor->data, lux);
    /* Stored before the event goes out, so that a subscriber who then calls the getter does not
       see the older level. */
    sensor->light_level = sensor->data.light_level;
    if(sensor->light_level != sensor->light_level_previous) {
        kelo_log_print_format(KeloLogLevelDebug, TAG, "Light level changed: %u -> %u", sensor->light_level_previous,
                              sensor->light_level);
        LightSensorEvent event = {.type = LightSensorEventTypeLightLevelChanged, .light_level = sensor->light_level};
        kelo_pubsub_publish(sensor->pubsub, &event);
        sensor->light_level_previous = sensor->light_level;
    }
}

int32_t light_sensor_srv(void* context) {
    (void)context;
    kelo_record_open(RECORD_POWER);
    LightSensor* sensor = malloc(sizeof(LightSensor));
    sensor->event_loop = kelo_event_loop_alloc();
    sensor->pubsub = kelo_pubsub_alloc();
    light_sensor_data_init(&sensor->data);
    /* The brightness control reads the level before the first sample (0) and then follows the events:
     * the first sample publishes whenever its level differs from that one, so a device that starts in
     * bright light (level 10 at once) does not stay at the dimmest brightness. */
    sensor->light_level = 0;
    sensor->light_level_previous = sensor->light_level;
    light_sensor_instance = sensor;
    kelo_record_create(RECORD_LIGHT_SENSOR_EVENTS, sensor->pubsub);
    sensor->timer =
        kelo_event_loop_timer_alloc(sensor->event_loop, light_sensor_sample, KeloEventLoopTimerTypePeriodic, sensor);
    kelo_event_loop_timer_start(sensor->timer, LIGHT_SENSOR_PERIOD_MS);
    /* On failure the service keeps running: each tick returns at once, and the getters go on
       reporting the initial 10 lux and level 0. */
    sensor->sensor_alive = kelo_hal_light_sensor_init(&kelo_hal_i2c_handle_1);
    if(!sensor->sensor_alive) kelo_log_print_format(KeloLogLevelError, TAG, "Failed to initialize light sensor");
    kelo_event_loop_run(sensor->event_loop);
    kelo_crash("Service threads MUST NOT return");
}
