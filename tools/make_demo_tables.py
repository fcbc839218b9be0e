"""Draw the four demo tables of tarsic.data.utils.loading with fixed seeds.

Every table is synthetic, with a known ground truth (see the docstring of
tarsic.data.utils.loading and src/tarsic/data/dataset/README.md), so users can
check explanations, weak regions and fairness gaps against it.

    python tools/make_demo_tables.py [output folder]

writes BikeSharing.csv, TaiwanCredit.csv, SimuCredit.csv and
CaliforniaHousing.csv (default: src/tarsic/data/dataset/).
"""
import sys
from pathlib import Path

import numpy as np
import pandas as pd


def sigmoid(z):
    return 1.0 / (1.0 + np.exp(-z))


def bike_sharing(seed=20240101):
    rng = np.random.default_rng(seed)
    days = 2 * 365
    day = np.repeat(np.arange(days), 24)
    hr = np.tile(np.arange(24), days)
    yr = (day >= 365).astype(int)
    doy = day % 365
    mnth = doy // 31 + 1
    mnth = np.minimum(mnth, 12)
    season = (mnth % 12) // 3 + 1  # 1 winter .. 4 autumn
    weekday = (day + 6) % 7
    holiday = np.zeros(len(day), dtype=int)
    for h in (0, 15, 46, 150, 185, 247, 315, 359):
        holiday[(doy == h)] = 1
    workingday = ((weekday >= 1) & (weekday <= 5) & (holiday == 0)).astype(int)
    # daily weather, shared by the hours of a day
    d_temp = 0.48 - 0.28 * np.cos(2 * np.pi * (np.arange(days) % 365 - 15) / 365) + rng.normal(0, 0.07, days)
    d_hum = np.clip(rng.beta(5, 3, days), 0.05, 1.0)
    d_weather = rng.choice([1, 2, 3, 4], size=days, p=[0.65, 0.26, 0.085, 0.005])
    temp = np.clip(d_temp[day] + 0.06 * np.sin(2 * np.pi * (hr - 9) / 24) + rng.normal(0, 0.02, len(day)), 0.02, 1.0)
    atemp = np.clip(temp + rng.normal(0, 0.04, len(day)), 0.0, 1.0)
    hum = np.clip(d_hum[day] + rng.normal(0, 0.05, len(day)), 0.0, 1.0)
    windspeed = np.clip(rng.gamma(2.0, 0.09, len(day)), 0.0, 0.85)
    weathersit = d_weather[day].copy()
    flip = rng.random(len(day)) < 0.1
    weathersit[flip] = rng.choice([1, 2, 3], size=flip.sum(), p=[0.6, 0.3, 0.1])

    # ground truth on the log scale
    rush = 1.3 * np.exp(-0.5 * ((hr - 8) / 1.0) ** 2) + 1.5 * np.exp(-0.5 * ((hr - 17.5) / 1.3) ** 2)
    hump = 1.1 * np.exp(-0.5 * ((hr - 13.5) / 3.0) ** 2)
    night = -2.2 * ((hr <= 5) | (hr >= 23))
    f_hr = np.where(workingday == 1, rush, hump) + night
    f_temp = -7.0 * (temp - 0.6) ** 2
    f_temp_hum = -1.6 * np.clip(hum - 0.6, 0, None) * temp
    f_weather = np.select([weathersit == 1, weathersit == 2, weathersit == 3], [0.0, -0.15, -0.8], -1.6)
    log_mu = 4.1 + f_hr + f_temp + f_temp_hum + f_weather + 0.45 * yr - 0.3 * windspeed
    mu = np.exp(log_mu)
    cnt = np.round(mu * np.exp(rng.normal(0, 0.22, len(day)))).astype(int)
    return pd.DataFrame({
        "season": season, "yr": yr, "mnth": mnth, "hr": hr, "holiday": holiday, "weekday": weekday,
        "workingday": workingday, "weathersit": weathersit, "temp": temp.round(3), "atemp": atemp.round(3),
        "hum": hum.round(3), "windspeed": windspeed.round(3), "cnt": cnt,
    })


def taiwan_credit(n=20000, seed=20240202):
    rng = np.random.default_rng(seed)
    sex = rng.choice([1, 2], size=n, p=[0.4, 0.6])
    education = rng.choice([1.0, 2.0, 3.0, 4.0], size=n, p=[0.35, 0.47, 0.16, 0.02])
    marriage = rng.choice([1.0, 2.0, 3.0], size=n, p=[0.45, 0.53, 0.02])
    age = np.clip(np.round(rng.gamma(9.0, 3.9, n)), 21, 79).astype(int)
    # the known gap: group 1 gets lower limits, the label never sees the group
    log_limit = rng.normal(11.75, 0.75, n) - 0.35 * (sex == 1) - 0.1 * (education - 2) + 0.01 * (age - 35)
    limit = np.clip(np.round(np.exp(log_limit), -4), 10000, 1000000)
    z = (np.log(limit) - 11.7) / 0.75
    risk = rng.normal(0, 1, n) - 0.45 * z
    pay = []
    level = risk
    for k in range(6):
        level = 0.75 * level + 0.45 * rng.normal(0, 1, n)
        p = np.clip(np.round(0.9 * level + 0.1), -2, 8)
        pay.append(p.astype(int))
    util = np.clip(sigmoid(0.9 * risk + rng.normal(0, 0.8, n)), 0, 1.05)
    bills = [np.round(limit * np.clip(util + rng.normal(0, 0.05, n), -0.02, 1.1)) for _ in range(6)]
    ratios = [np.clip(sigmoid(-0.6 * risk + rng.normal(0, 1.0, n) - 0.5), 0, 1) for _ in range(6)]
    pay_amt = [np.round(np.clip(b, 0, None) * r) for b, r in zip(bills, ratios)]
    ratio1 = pay_amt[0] / np.maximum(bills[0], 1.0)
    step = (pay[0] > 1).astype(float)
    logit = (-2.2 + 3.0 * step + 0.25 * np.clip(pay[0], 0, None) + 0.6 * np.clip(pay[1], 0, None)
             - 0.4 * z - 0.35 * step * z - 1.5 * np.clip(ratio1, 0, 1))
    flag = (rng.random(n) < sigmoid(logit)).astype(int)
    education[rng.random(n) < 0.01] = np.nan
    marriage[rng.random(n) < 0.01] = np.nan
    df = pd.DataFrame({"LIMIT_BAL": limit, "SEX": sex, "EDUCATION": education, "MARRIAGE": marriage, "AGE": age})
    for k in range(6):
        df["PAY_%d" % (k + 1)] = pay[k]
    for k in range(6):
        df["BILL_AMT%d" % (k + 1)] = bills[k]
    for k in range(6):
        df["PAY_AMT%d" % (k + 1)] = pay_amt[k]
    df["FlagDefault"] = flag
    return df


def simu_credit(n=20000, seed=20240303):
    rng = np.random.default_rng(seed)
    gender = (rng.random(n) < 0.5).astype(int)
    race = (rng.random(n) < 0.3).astype(int)
    mortgage = np.round(np.clip(rng.lognormal(11.6, 0.9, n) * (rng.random(n) < 0.7), 0, 2e6), -2)
    balance = np.round(np.clip(rng.lognormal(8.2, 0.9, n) * (1 - 0.35 * gender), 0, 1e5), 2)
    utilization = np.clip(rng.beta(2.0, 3.5, n) + 0.05 * race, 0, 1)
    inquiry = np.clip(rng.poisson(1.2 + 0.8 * race), 0, 8)
    open_trade = np.clip(rng.poisson(4.0, n), 0, 15)
    delinquency = np.clip(rng.poisson(0.45, n), 0, 6)
    past_due = np.round(np.where(rng.random(n) < 0.08, rng.lognormal(6.5, 1.0, n), 0.0), 2)
    b = (np.log1p(balance) - 8.2) / 0.9
    m = np.log1p(mortgage) / 12.0
    f_delinq = np.select([delinquency == 0, delinquency == 1, delinquency == 2], [0.0, -0.9, -1.9], -3.2)
    f_util = -5.0 * np.clip(utilization - 0.45, 0, None)
    logit = (1.1 + 1.0 * b + 0.6 * m + f_delinq + f_util - 0.3 * inquiry + 0.08 * open_trade
             - 0.5 * np.log1p(past_due) / 6.5 - 0.8 * b * utilization)
    p = sigmoid(logit)
    noisy = past_due > np.quantile(past_due[past_due > 0], 0.8)
    p = np.where(noisy, 0.5 * p + 0.25, p)
    approved = (rng.random(n) < p).astype(int)
    return pd.DataFrame({
        "Mortgage": mortgage, "Balance": balance, "Amount Past Due": past_due,
        "Delinquency Status": delinquency, "Credit Inquiry": inquiry, "Open Trade": open_trade,
        "Utilization": utilization.round(4), "Gender": gender, "Race": race, "Approved": approved,
    })


def california_housing(n=20000, seed=20240404):
    rng = np.random.default_rng(seed)
    centres = np.array([[34.05, -118.25], [37.75, -122.3], [32.75, -117.1], [38.6, -121.5], [36.7, -119.8]])
    which = rng.choice(len(centres), size=n, p=[0.4, 0.25, 0.1, 0.1, 0.15])
    lat = centres[which, 0] + rng.normal(0, 0.45, n)
    lon = centres[which, 1] + rng.normal(0, 0.55, n)
    lat = np.clip(lat, 32.55, 41.95)
    coast = -117.2 - (lat - 32.7) * 0.78
    lon = np.clip(np.maximum(lon, coast - 0.05), -124.3, -114.3)
    dist = np.clip(lon - coast, 0, None)
    med_inc = np.clip(rng.lognormal(1.25, 0.45, n) + 0.8 * np.exp(-dist), 0.5, 15.0)
    age = np.clip(np.round(rng.normal(29, 12, n)), 1, 52)
    rooms = np.clip(rng.normal(4.8, 1.0, n) + 0.25 * med_inc, 1.5, 12)
    bedrms = np.clip(rooms * rng.normal(0.2, 0.02, n), 0.5, 3)
    pop = np.round(np.clip(rng.lognormal(7.0, 0.7, n), 5, 35000))
    occup = np.clip(rng.lognormal(1.05, 0.25, n), 1.0, 10)
    value = (-0.5 + 1.6 * np.sqrt(med_inc) + 0.8 * np.exp(-dist / 0.8) * (1 + 0.25 * (lat > 36.5))
             + 0.006 * age - 0.08 * occup + rng.normal(0, 0.35, n))
    value = np.clip(value, 0.15, 5.0)
    bedrms[rng.random(n) < 0.02] = np.nan
    return pd.DataFrame({
        "MedInc": med_inc.round(4), "HouseAge": age, "AveRooms": rooms.round(3), "AveBedrms": bedrms.round(3),
        "Population": pop, "AveOccup": occup.round(3), "Latitude": lat.round(2), "Longitude": lon.round(2),
        "MedHouseVal": value.round(3),
    })


def main(folder):
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    for name, make in [("BikeSharing", bike_sharing), ("TaiwanCredit", taiwan_credit),
                       ("SimuCredit", simu_credit), ("CaliforniaHousing", california_housing)]:
        table = make()
        assert len(table) <= 50000
        table.to_csv(folder / (name + ".csv"), index=False)
        print(name, table.shape)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parents[1] / "src/tarsic/data/dataset")
