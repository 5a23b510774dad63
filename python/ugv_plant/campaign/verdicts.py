"""The runs' verdicts: the checks each run's ugv-run judged (its summary's
`checks`), their columns of results.csv, and the campaign's JUnit report,
one test case per run.
"""

import math
import re
import xml.etree.ElementTree as ElementTree

from .campaign_file import format_value
from .worker import check_failure_text, failed_checks

# ugv-run's checks, in its order, with the unit of each figure.
CHECKS = (("waypoints", "m"), ("mission_complete", "s"), ("path_deviation", "m"),
          ("max_estimate_error", "m"), ("mean_estimate_error", "m"), ("failsafe", "count"))
CHECK_UNITS = dict(CHECKS)


def summary_checks(record):
    """A run's checks by name (none for a run without a summary)."""
    summary = record.get("summary")
    checks = summary.get("checks") if isinstance(summary, dict) else None
    return {check["name"]: check for check in checks or [] if isinstance(check, dict) and "name" in check}


def judged_checks(records):
    """The checks that applied to at least one run, in ugv-run's order: each
    gets two columns of results.csv."""
    applied = set()
    for record in records:
        applied.update(name for name, check in summary_checks(record).items() if check.get("applicable"))
    return [name for name, _ in CHECKS if name in applied]


def check_columns(names):
    """The columns of the checks: pass, fail or n/a, and the figure in its unit."""
    return [column for name in names for column in (name, f"{name}_{CHECK_UNITS[name]}")]


def check_cells(record, names):
    """A run's cells of the check columns ("" without a summary)."""
    checks = summary_checks(record)
    cells = []
    for name in names:
        check = checks.get(name)
        if check is None:
            cells += ["", ""]
            continue
        passed = check.get("passed")
        state = "n/a" if not check.get("applicable") else "pass" if passed else "fail" if passed is False else ""
        figure = check.get("figure")
        number = isinstance(figure, (int, float)) and not isinstance(figure, bool) and math.isfinite(figure)
        cells += [state, repr(float(figure)) if number and check.get("applicable") else ""]
    return cells


def verdict(record):
    """pass, fail, none or not_judged (ugv-run's), "" without a summary."""
    summary = record.get("summary")
    value = summary.get("verdict") if isinstance(summary, dict) else None
    return value if isinstance(value, str) else ""


# XML 1.0 carries neither most control characters nor lone surrogates: such
# text (an autopilot's status text, say) is written as U+FFFD.
_NOT_XML = re.compile("[^\t\n\r\x20-\ud7ff\ue000-\ufffd\U00010000-\U0010ffff]")


def _xml_text(text):
    return _NOT_XML.sub("\ufffd", str(text))


def _seconds(value):
    return f"{value:.3f}" if isinstance(value, (int, float)) and math.isfinite(value) else "0"


def junit_report(campaign, runs, records):
    """The campaign as a JUnit XML report (bytes): one test suite, one test
    case per run; a run that failed a check has a failure naming each failed
    check with its figure, limit and message, a run that failed otherwise a
    failure with its error."""
    suite_time = 0.0
    cases = []
    failures = 0
    for run in runs:
        record = records[run.name]
        summary = record.get("summary") if isinstance(record.get("summary"), dict) else {}
        wall = summary.get("wall_s")
        if isinstance(wall, (int, float)) and math.isfinite(wall):
            suite_time += wall
        case = ElementTree.Element("testcase", name=run.name, classname=f"campaign.{campaign.name}",
                                   time=_seconds(wall))
        if run.values:
            properties = ElementTree.SubElement(case, "properties")
            for key, value in run.values.items():
                ElementTree.SubElement(properties, "property", name=key, value=_xml_text(format_value(value)))
        lines = [f"{name}: {'PASS' if check.get('passed') else 'n/a' if not check.get('applicable') else 'FAIL'}: "
                 f"{check.get('message', '')}" for name, check in summary_checks(record).items()]
        if record["status"] == "failed":
            failures += 1
            failed = failed_checks(summary)
            if failed and record.get("error", "").startswith("check failed:"):
                failure = ElementTree.SubElement(case, "failure", type="check_failed",
                                                 message=_xml_text(check_failure_text(summary)))
                failure.text = _xml_text("\n".join(f"{check.get('name')}: {check.get('message', '')}"
                                                   for check in failed))
            else:
                message = record.get("error") or "failed"
                failure = ElementTree.SubElement(case, "failure", type="run_failed", message=_xml_text(message))
                failure.text = _xml_text(message)
        elif record["status"] == "ended_early":
            lines.append(f"ended early: {record.get('error', '')}")
        if lines:
            ElementTree.SubElement(case, "system-out").text = _xml_text("\n".join(lines))
        cases.append(case)
    counts = {"tests": str(len(runs)), "failures": str(failures), "errors": "0", "skipped": "0",
              "time": _seconds(suite_time)}
    root = ElementTree.Element("testsuites", name=f"campaign {campaign.name}", **counts)
    suite = ElementTree.SubElement(root, "testsuite", name=f"campaign {campaign.name}", **counts)
    properties = ElementTree.SubElement(suite, "properties")
    ElementTree.SubElement(properties, "property", name="campaign_file", value=_xml_text(campaign.file))
    ElementTree.SubElement(properties, "property", name="scenario_file", value=_xml_text(campaign.scenario_file))
    suite.extend(cases)
    ElementTree.indent(root)
    return ElementTree.tostring(root, encoding="utf-8", xml_declaration=True) + b"\n"
