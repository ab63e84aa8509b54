#pragma once

/* A service whose module declares it with another signature than a service row has. */
void fixture_mismatch_srv(int context);
