"""The Helm chart's rendered manifests, for the default values and the production example (as
scripts/test chart renders them into RENDERED_CHART), and the values that its schema refuses."""

from __future__ import annotations

import json
import os
import re
import subprocess
from pathlib import Path

import pytest
import yaml

REPO = Path(__file__).resolve().parents[2]
CHART = REPO / "deploy" / "helm" / "account-service"
HELM = REPO / ".local" / "bin" / "helm"
RENDERED = Path(os.environ.get("RENDERED_CHART", REPO / "build" / "chart"))
STORE_SECRETS = {"EMAIL_VERIFY_SECRET", "MONGO_URI", "REDIS_URI"}


def manifests(name: str) -> dict[str, list[dict]]:
    """The rendered objects of a value set, by kind."""
    by_kind: dict[str, list[dict]] = {}
    for document in yaml.safe_load_all((RENDERED / f"{name}.yaml").read_text()):
        if document:
            by_kind.setdefault(document["kind"], []).append(document)
    return by_kind


def seconds(duration: str) -> int:
    assert re.fullmatch(r"[0-9]+s", duration), duration
    return int(duration[:-1])


def render(*settings: str) -> subprocess.CompletedProcess:
    argv = [str(HELM), "template", "account-service", str(CHART), "--kube-version", "1.30.0"]
    for setting in settings:
        argv += ["--set-json", setting]
    return subprocess.run(argv, capture_output=True, text=True, timeout=60)


@pytest.fixture(params=["default", "production"])
def rendered(request) -> dict[str, list[dict]]:
    return manifests(request.param)


def test_every_setting_of_the_catalogue_is_in_the_values():
    table = subprocess.run([str(REPO / "build" / "settings-table")], capture_output=True,
                           text=True, check=True).stdout
    catalogue = set(re.findall(r"^\| `([A-Z0-9_]+)` \|", table, re.M))
    values_text = (CHART / "values.yaml").read_text()
    assert catalogue and not {name for name in catalogue if name not in values_text}
    values = yaml.safe_load(values_text)
    schema = json.loads((CHART / "values.schema.json").read_text())
    assert set(values["settings"]) == set(schema["properties"]["settings"]["properties"])
    # The stores' variables come from the Secret, the listen addresses and the drain limit from
    # values of their own; every other setting is one of the settings map.
    assert catalogue - STORE_SECRETS - {"API_TEST_PORT", "MANAGEMENT_ADDR", "SHUTDOWN_TIMEOUT"} \
        <= set(values["settings"])


def test_the_app_version_is_the_service_version():
    cmake = (REPO / "CMakeLists.txt").read_text()
    version = re.search(r"^project\(account_service VERSION (\S+) ", cmake, re.M).group(1)
    assert yaml.safe_load((CHART / "Chart.yaml").read_text())["appVersion"] == version


def test_the_pods_probe_the_management_listener_and_drain_within_their_grace(rendered):
    [deployment] = rendered["Deployment"]
    [config] = rendered["ConfigMap"]
    pod = deployment["spec"]["template"]["spec"]
    [container] = pod["containers"]
    ports = {port["name"]: port["containerPort"] for port in container["ports"]}
    assert config["data"]["API_TEST_PORT"] == f":{ports['api']}"
    assert config["data"]["MANAGEMENT_ADDR"] == f":{ports['management']}"
    probes = {kind: container[kind]["httpGet"] for kind in
              ("startupProbe", "livenessProbe", "readinessProbe")}
    assert probes == {
        "startupProbe": {"path": "/health/live", "port": "management"},
        "livenessProbe": {"path": "/health/live", "port": "management"},
        "readinessProbe": {"path": "/health/ready", "port": "management"},
    }
    assert container["readinessProbe"]["timeoutSeconds"] > 1  # the stores' 1 s budget
    pause = container.get("lifecycle", {}).get("preStop", {}).get("sleep", {}).get("seconds", 0)
    assert pod["terminationGracePeriodSeconds"] > pause + seconds(
        config["data"]["SHUTDOWN_TIMEOUT"])
    assert container["envFrom"] == [{"configMapRef": {"name": config["metadata"]["name"]}}]
    secrets = {env["name"]: env["valueFrom"]["secretKeyRef"] for env in container["env"]}
    assert set(secrets) == STORE_SECRETS
    assert all(ref == {"name": "account-service-stores", "key": name}
               for name, ref in secrets.items())
    assert set(container["resources"]) == {"requests", "limits"}
    assert all(set(container["resources"][kind]) == {"cpu", "memory"}
               for kind in ("requests", "limits"))
    spread = {rule["topologyKey"] for rule in pod["topologySpreadConstraints"]}
    assert "kubernetes.io/hostname" in spread


def pod_specs(rendered) -> list[dict]:
    return [obj["spec"]["template"]["spec"] for kind in ("Deployment", "Job")
            for obj in rendered[kind]]


def test_every_pod_runs_unprivileged_on_a_read_only_root(rendered):
    specs = pod_specs(rendered)
    assert len(specs) == 2
    for spec in specs:
        assert spec["securityContext"] == {
            "runAsNonRoot": True, "runAsUser": 65532, "runAsGroup": 65532,
            "seccompProfile": {"type": "RuntimeDefault"},
        }
        assert spec["automountServiceAccountToken"] is False
        for container in spec["containers"]:
            assert container["securityContext"] == {
                "allowPrivilegeEscalation": False, "readOnlyRootFilesystem": True,
                "runAsNonRoot": True, "privileged": False, "capabilities": {"drop": ["ALL"]},
            }


def test_the_migration_runs_before_install_and_upgrade_with_only_the_store_address(rendered):
    [job] = rendered["Job"]
    annotations = job["metadata"]["annotations"]
    assert annotations["helm.sh/hook"] == "pre-install,pre-upgrade"
    assert "before-hook-creation" in annotations["helm.sh/hook-delete-policy"]
    spec = job["spec"]["template"]["spec"]
    [container] = spec["containers"]
    assert container["args"] == ["migrate"]
    assert spec["restartPolicy"] == "Never"
    # The hook runs before the release's ConfigMap exists.
    assert "envFrom" not in container
    secret_refs = [env["name"] for env in container["env"] if "valueFrom" in env]
    assert secret_refs == ["MONGO_URI"]
    [deployment] = rendered["Deployment"]
    assert container["image"] == deployment["spec"]["template"]["spec"]["containers"][0]["image"]


def test_no_kind_of_another_operator_is_rendered(rendered):
    assert "ServiceMonitor" not in rendered
    assert {"Deployment", "Service", "ConfigMap", "PodDisruptionBudget", "Job"} <= set(rendered)
    services = {service["metadata"]["name"] for service in rendered["Service"]}
    assert services == {"account-service", "account-service-management"}


def test_the_production_example():
    rendered = manifests("production")
    [deployment] = rendered["Deployment"]
    assert deployment["spec"]["replicas"] == 3
    data = rendered["ConfigMap"][0]["data"]
    assert {"CLIENT_LIMIT_REGISTER", "CLIENT_LIMIT_VERIFY", "TRUSTED_PROXIES"} <= set(data)
    assert data["LOG_FORMAT"] == "json"
    [budget] = rendered["PodDisruptionBudget"]
    assert budget["spec"] == {"minAvailable": 2, "selector": deployment["spec"]["selector"]}
    [policy] = rendered["NetworkPolicy"]
    assert policy["spec"]["policyTypes"] == ["Ingress", "Egress"]
    [job] = rendered["Job"]
    env = {e["name"]: e.get("value") for e in job["spec"]["template"]["spec"]["containers"][0]["env"]}
    assert (env["LOG_FORMAT"], env["LOG_LEVEL"]) == ("json", "info")


def test_the_autoscaler_takes_over_the_replica_count():
    rendered = render('autoscaling={"enabled":true,"minReplicas":3,"maxReplicas":6,'
                      '"targetCPUUtilizationPercentage":60}')
    assert rendered.returncode == 0, rendered.stderr
    by_kind = {doc["kind"]: doc for doc in yaml.safe_load_all(rendered.stdout) if doc}
    assert "replicas" not in by_kind["Deployment"]["spec"]
    assert by_kind["HorizontalPodAutoscaler"]["spec"]["minReplicas"] == 3


@pytest.mark.parametrize("setting", [
    'replicaCount="two"',
    'replicaCount=0',
    'settings={"MANAGEMENT_ADR":":9001"}',
    'settings={"LOG_LEVEL":"verbose"}',
    'settings={"CLIENT_LIMIT_REGISTER":"ten a minute"}',
    'settings={"HTTP_HEADER_TIMEOUT":"10 seconds"}',
    'settings={"HTTP_MAX_CONNECTIONS":0}',
    'image={"repository":"account-service","digest":"latest"}',
    'existingSecret=""',
    'ports={"api":70000,"management":9000}',
    'shutdownTimeoutSeconds="30s"',
    'resources={"requests":{"cpu":"lots"}}',
    'topologySpread={"nodes":"Sometimes","zones":""}',
    'replicas=3',
])
def test_the_schema_refuses_wrong_values(setting):
    rendered = render(setting)
    assert rendered.returncode != 0, f"{setting} was accepted"
    assert "schema(s) in the following chart(s)" in rendered.stderr, rendered.stderr
