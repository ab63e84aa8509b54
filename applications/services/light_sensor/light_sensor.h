/*
 * Light sensor service: samples the ambient light once a second, averages the last five readings and
 * maps the mean to a light level 0..10 on a logarithmic scale from 10 to 10,000 lux; each change of
 * level is published on the pub/sub record "light_sensor_events". Thread "LightSensorSrv".
 *
 * The getters may be called from any thread once the service has created "light_sensor_events"
 * (before that they are a broken contract); they read single words without a lock.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_LIGHT_SENSOR_EVENTS "light_sensor_events"

typedef uint8_t LightSensorLevel; /* 0..10 */

typedef enum {
    LightSensorEventTypeLightLevelChanged = 0,
} LightSensorEventType;

/* The message of "light_sensor_events". */
typedef struct {
    uint8_t type; /* LightSensorEventType */
    LightSensorLevel light_level;
} LightSensorEvent;

typedef enum {
    LightSensorLightWavelength600nm = 0,
    LightSensorLightWavelength840nm = 1,
} LightSensorLightWavelength;

/* The mean of the last five readings, the last reading, and the level of the mean. */
float light_sensor_get_lux(void);
float light_sensor_get_lux_instant(void);
LightSensorLevel light_sensor_get_light_level(void);
/* Reads one raw channel of the sensor on the caller's thread; false for other wavelengths or a failed
 * read. */
bool light_sensor_get_raw_data(LightSensorLightWavelength wavelength, uint16_t* raw);

int32_t light_sensor_srv(void* context);

/* ---- the averaging and the mapping, on their own ---- */

#define LIGHT_SENSOR_WINDOW_SIZE 5U

typedef struct {
    size_t window_size;
    LightSensorLevel light_level_max;
    float lux_min;
    float lux_max;
    bool use_logarithmic_mapping;
} LightSensorDataConfig;

typedef struct {
    LightSensorDataConfig config;
    float measurements[LIGHT_SENSOR_WINDOW_SIZE];
    size_t measurement_index;
    float lux_mean;
    float lux_instant;
    LightSensorLevel light_level;
} LightSensorData;

/* The device's configuration; every measurement starts at lux_min, the level at 0. */
void light_sensor_data_init(LightSensorData* data);
/* Adds one reading to the ring and updates the mean and the level. */
void light_sensor_data_add_measurement(LightSensorData* data, float lux);
/* The level of a mean lux value under the data's configuration. */
LightSensorLevel light_sensor_data_lux_to_level(const LightSensorData* data, float lux);

#ifdef __cplusplus
}
#endif
