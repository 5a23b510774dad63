"""Campaigns of real PX4 missions (the SITL build from PX4_SITL_DIR,
skipped without it): see autopilot_campaigns.py."""

from autopilot_campaigns import a_failed_check_and_a_hung_autopilot_fail_alone, globe_missions_with_a_worker_killed


def test_globe_missions_all_pass_and_a_worker_killed_changes_nothing(ugv_run, tmp_path):
    globe_missions_with_a_worker_killed("px4", ugv_run, tmp_path)


def test_a_failed_check_and_a_hung_autopilot_fail_alone(ugv_run, tmp_path):
    a_failed_check_and_a_hung_autopilot_fail_alone("px4", ugv_run, tmp_path)
