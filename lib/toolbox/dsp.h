/*
 * Signal helpers.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* First-order low-pass: alpha * prev_output + (1 - alpha) * input. */
float dsp_low_pass(float input, float prev_output, float alpha);

#ifdef __cplusplus
}
#endif
