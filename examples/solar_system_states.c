/* Barycentric positions and velocities of the Sun, the planets and the Moon at
 * one epoch, read from a planetary SPK kernel through the C interface of
 * libvornalis.
 *
 *   solar_system_states KERNEL GM_TPC [EPOCH]
 *
 * KERNEL is a planetary SPK file such as DE421, GM_TPC a text PCK with the
 * bodies' GM values (examples/data/gm_planets.tpc), EPOCH an ISO-8601 UTC date
 * and time such as 2024-06-01T00:00:00Z (default: now). States are in the ICRF,
 * relative to the solar-system barycentre, in AU and AU/day. */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "vornalis.h"

struct Body {
  const char* name;
  int32_t naif_id;
};

static const struct Body kBodies[] = {
    {"Sun", 10},    {"Mercury", 199}, {"Venus", 299},  {"Earth", 399},  {"Moon", 301},
    {"Mars", 4},    {"Jupiter", 5},   {"Saturn", 6},   {"Uranus", 7},   {"Neptune", 8},
};
enum { kBodyCount = sizeof kBodies / sizeof kBodies[0] };

static int report(const char* what) {
  const char* message = vornalis_last_error();
  fprintf(stderr, "solar_system_states: %s: %s\n", what, message ? message : "");
  return 1;
}

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    fprintf(stderr, "usage: %s KERNEL GM_TPC [EPOCH]\n", argv[0]);
    return 2;
  }
  char now[32];
  const char* epoch_text = argv[3];
  if (argc < 4) {
    const time_t t = time(NULL);
    struct tm utc;
    gmtime_r(&t, &utc);
    strftime(now, sizeof now, "%Y-%m-%dT%H:%M:%SZ", &utc);
    epoch_text = now;
  }

  double epoch_tdb = 0.0;
  if (vornalis_iso_to_mjd(epoch_text, 1, &epoch_tdb) != 0) return report("epoch");

  VornalisContext* context = vornalis_context_new_minimal(argv[1], argv[2]);
  if (context == NULL) return report("context");

  printf("Barycentric ICRF states at %s UTC (MJD %.12f TDB)\n\n", epoch_text, epoch_tdb);
  printf("%-8s %18s %18s %18s %16s %16s %16s\n", "body", "x [AU]", "y [AU]", "z [AU]", "vx [AU/d]", "vy [AU/d]",
         "vz [AU/d]");
  int status = 0;
  for (int k = 0; k < kBodyCount; ++k) {
    VornalisStateResult result = {NULL, 0};
    if (vornalis_get_states(context, kBodies[k].naif_id, 0, &epoch_tdb, 1, 0, &result) != 0) {
      status = report(kBodies[k].name);
      break;
    }
    const VornalisBodyState* s = &result.states[0];
    printf("%-8s %18.12f %18.12f %18.12f %16.12f %16.12f %16.12f\n", kBodies[k].name, s->x, s->y, s->z, s->vx, s->vy,
           s->vz);
    vornalis_state_result_free(&result);
  }
  if (status == 0) printf("\nMars to Neptune: the barycentres of their systems.\n");
  vornalis_context_free(context);
  return status;
}
