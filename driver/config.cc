/*
 * config.cc - the driver's configuration values and their start values.
 */
#include "driver/config.h"

ovdrv_settings ovdrv_cfg;

void ovdrv_config_defaults()
{
    ovdrv_cfg.http_port = 80;
    ovdrv_cfg.https_port = 443;
    ovdrv_cfg.web_filter_port = 0;
    ovdrv_cfg.flags = 0;
    ovdrv_cfg.idle_timeout = 0;
    ovdrv_cfg.grace_period = 0;
    ovdrv_cfg.grace_up_rate = 0;
    ovdrv_cfg.grace_down_rate = 0;
}
