#!/usr/bin/env bash
# Fills a line-history database with made-up readings of one modem through
# plain SQL (the schema is an interface; README.md documents it), far faster
# than recording them:
#
#   bench/history_data.sh QBXCTL DB DAYS STEP_S [START_MS]
#
# A connected line whose SNR margin wanders; every day from 08:00 for two
# minutes the line retrains ("Idle", counters back at zero, then counting
# again at a lower rate), and from 14:00 to 15:00 the modem does not answer
# (offline, "time-out"). QBXCTL makes the file first (history prune on a new
# file creates the schema), so the file is exactly what qbxctl writes.
set -euo pipefail
qbxctl=$1 db=$2 days=$3 step_s=$4
start_ms=${5:-1714521600000}  # 2024-05-01T00:00:00Z
rm -f "$db" "$db-wal" "$db-shm"
"$qbxctl" history prune --older-than 1d --db "$db" --quiet
per_day=$((86400 / step_s))
sqlite3 "$db" >/dev/null <<SQL
PRAGMA journal_mode = WAL;
INSERT INTO device (id, mac, module_name, ip_address, driver_version, runtime_version)
  VALUES (1, '025142460001', 'QBX-460E', '192.168.1.1', '3.09.05', '1.0.7 (2003/07/02)');
BEGIN;
WITH RECURSIVE i(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM i WHERE n + 1 < $days * $per_day),
t AS (SELECT n, $start_ms + n * $step_s * 1000 AS time_ms,
             (n % $per_day) * $step_s AS second,
             n / $per_day AS day FROM i),
r AS (SELECT n, time_ms, second,
             second >= 50400 AND second < 54000 AS offline,
             second >= 28800 AND second < 28920 AS training,
             -- counters since the last retrain (08:02 each day)
             CASE WHEN second >= 28920 THEN (second - 28920) / $step_s
                  ELSE (second + 86400 - 28920) / $step_s END AS k,
             second >= 28920 AS after
      FROM t)
INSERT INTO reading (time_ms, online, device_id, adsl_link_status, adsl_rx_packets,
  adsl_tx_packets, ethernet_link_status, ethernet_rx_packets, ethernet_tx_packets,
  usb_link_status, usb_rx_packets, usb_tx_packets, driver_mode, data_path, upstream_kbps,
  downstream_kbps, up_attenuation, down_attenuation, up_snr_margin, down_snr_margin,
  up_output_power, down_output_power, adsl_fec, adsl_crc, adsl_hec, atm_rx_cells, atm_tx_cells,
  atm_dropped_cells, aal5_rx_packets, aal5_tx_packets, aal5_crc_errors, offline_reason)
SELECT time_ms, NOT offline, 1,
  CASE WHEN offline THEN NULL WHEN training THEN 0 ELSE 2 END,
  CASE WHEN offline THEN NULL WHEN training THEN 0 ELSE 120 * k END,
  CASE WHEN offline THEN NULL WHEN training THEN 0 ELSE 75 * k END,
  CASE WHEN offline THEN NULL ELSE 1 END,
  CASE WHEN offline THEN NULL ELSE 90 * n END,
  CASE WHEN offline THEN NULL ELSE 110 * n END,
  CASE WHEN offline THEN NULL ELSE 2 END,
  CASE WHEN offline THEN NULL ELSE 0 END, CASE WHEN offline THEN NULL ELSE 0 END,
  CASE WHEN offline THEN NULL ELSE 3 END, CASE WHEN offline THEN NULL ELSE 2 END,
  CASE WHEN offline OR training THEN NULL WHEN after THEN 800 ELSE 832 END,
  CASE WHEN offline OR training THEN NULL WHEN after THEN 7616 - (n % 7) * 32
       ELSE 8128 - (n % 7) * 32 END,
  CASE WHEN offline OR training THEN NULL ELSE 18 END,
  CASE WHEN offline OR training THEN NULL ELSE 32 END,
  CASE WHEN offline OR training THEN NULL ELSE 12 END,
  CASE WHEN offline OR training THEN NULL WHEN after THEN 11 + (second / 1800) % 3
       ELSE 7 + (second / 1200) % 3 END,
  CASE WHEN offline OR training THEN NULL ELSE 12 END,
  CASE WHEN offline OR training THEN NULL ELSE 19 END,
  CASE WHEN offline THEN NULL WHEN training THEN 0 WHEN after THEN k ELSE 4 * k + (n % 5) END,
  CASE WHEN offline THEN NULL WHEN training THEN 0 WHEN after THEN k / 120 ELSE k / 30 END,
  CASE WHEN offline THEN NULL WHEN training THEN 0 WHEN after THEN k / 240 ELSE k / 60 END,
  CASE WHEN offline THEN NULL WHEN training THEN 0 ELSE 1080 * k END,
  CASE WHEN offline THEN NULL WHEN training THEN 0 ELSE 375 * k END,
  CASE WHEN offline THEN NULL WHEN training THEN 0 ELSE k / 60 END,
  CASE WHEN offline THEN NULL WHEN training THEN 0 ELSE 120 * k END,
  CASE WHEN offline THEN NULL WHEN training THEN 0 ELSE 75 * k END,
  CASE WHEN offline THEN NULL WHEN training THEN 0 ELSE k / 30 END,
  CASE WHEN offline THEN 'time-out' END
FROM r;
COMMIT;
PRAGMA wal_checkpoint(TRUNCATE);
SQL
