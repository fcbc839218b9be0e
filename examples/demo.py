"""The main job on built-in demo data.

Loads the bike-sharing demo table, splits it, trains two models in a model zoo
and ranks them, checks the split for data drift, registers the results in a
tracking store and exports them as one HTML report.

    python examples/demo.py [report.html]

The tracking store is the folder named by MLFLOW_HOME (default ~/tarsic_mlflow).
"""
import sys

import tarsic
from tarsic.models import KvElasticNet, KvXGBRegressor
from tarsic.models.studio_model_zoo import StudioModelZoo
from tarsic.utils.results import ValidationResult


def main(path="tarsic-demo.html"):
    ds = tarsic.DataSet(name="bike-sharing-demo")
    ds.load("BikeSharing")
    ds.set_random_split(test_ratio=0.2, random_state=0)
    print("dataset: %d rows, target %r, %s" % (ds.shape[0], ds.target_feature_name, ds.task_type))

    zoo = StudioModelZoo(ds, name="demo-zoo")
    # the models' own names: reports and comparisons tell models apart by them
    zoo.add_model(KvElasticNet(feature_names=ds.feature_names, feature_types=ds.feature_types, name="ElasticNet"),
                  name="ElasticNet")
    zoo.add_model(KvXGBRegressor(n_estimators=60, max_depth=4, name="XGB"), name="XGB")
    zoo.train_all()
    board = zoo.leaderboard()
    print(board.filter(like="test").to_string())

    drift = ds.data_drift_test(dataset1="train", dataset2="test", distance_metric="PSI")
    top = list(drift.value["Distance_Scores"].items())[:3]
    print("largest train/test drift (PSI): " + ", ".join("%s %.4f" % (k, v) for k, v in top))

    ts = tarsic.TestSuite(dataset=ds, model=zoo.get_model("XGB"), name="bike-sharing-demo")
    # the report's table: each model's name, its scores and its fit time
    shown = board.drop(columns=["start_time", "end_time"]).rename(columns={"Duration": "Duration (s)"})
    ranking = ValidationResult("model_leaderboard", data=ds.name,
                               table=shown.rename_axis("Model").reset_index())
    # fixed names: a second run replaces the first run's records (new one first)
    names = {"leaderboard": ranking, "train-test-drift": drift}
    for name, result in names.items():
        older = ts.list_registered_tests(name=name)
        ts.register(name, result)
        for run_id in older["Id"]:
            ts.delete_registed_test(name, run_id=run_id)
    ts.export_report(path)
    held = sum(len(ts.list_registered_tests(name=name)) for name in names)
    print("wrote %s (%d registered results)" % (path, held))


if __name__ == "__main__":
    main(*sys.argv[1:])
