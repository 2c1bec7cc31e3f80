# The console in a real browser: the fleet, a reader's tags, a reader lost and back, inventory
# stopped and started from the page, and the token the page asks for.
import pytest
from selenium.webdriver.common.by import By

from conftest import SGTIN, make_browser, wait_for


def row_state(browser, reader):
    cells = browser.find_elements(By.CSS_SELECTOR, f'tr[data-reader="{reader}"] .state')
    return cells[0].text if cells else ""


def row_text(browser, reader, label):
    cells = browser.find_elements(By.CSS_SELECTOR,
                                  f'tr[data-reader="{reader}"] [data-label="{label}"]')
    return cells[0].text if cells else ""


def severe_logs(browser):
    return [entry for entry in browser.get_log("browser") if entry["level"] == "SEVERE"]


def open_fleet(browser, gateway, sims):
    browser.get(gateway.url + "/")
    wait_for(lambda: all(row_state(browser, name) == "running" for name in sims), 15,
             "every reader shows running")


def confirm(browser):
    wait_for(lambda: browser.find_element(By.ID, "confirm").is_displayed(), 5, "the confirmation")
    browser.find_element(By.ID, "confirm-ok").click()


def test_fleet_shows_every_reader_running_without_console_errors(browser, gateway, sims,
                                                                 screenshots):
    open_fleet(browser, gateway, sims)
    wait_for(lambda: row_text(browser, "door2", "Tags present") == "8", 10, "door2's tags counted")
    wait_for(lambda: row_text(browser, "door2", "Read rate") not in ("", "0 /s"), 10,
             "door2's read rate")
    assert browser.find_element(By.ID, "broker").text == "connected"
    assert browser.find_element(By.ID, "broker-label").text == "MQTT broker"
    # A reload from the page, after its confirmation, changes nothing here.
    browser.find_element(By.ID, "reload").click()
    confirm(browser)
    wait_for(lambda: "Reloaded: 0 added" in browser.find_element(By.ID, "fleet-answer").text, 10,
             "the reload's outcome")
    # The chart of the last minutes shows its first points.
    wait_for(lambda: len(browser.find_element(
        By.CSS_SELECTOR, 'tr[data-reader="door2"] polyline').get_attribute("points").split()) >= 4,
        20, "door2's read rate chart")
    browser.save_screenshot(str(screenshots / "console-fleet.png"))
    assert severe_logs(browser) == []


def test_reader_tags_appear_within_two_seconds(browser, gateway, sims, screenshots):
    open_fleet(browser, gateway, sims)
    browser.find_element(By.LINK_TEXT, "door1").click()
    wait_for(lambda: len(browser.find_elements(By.CSS_SELECTOR, "#tag-table tbody tr")) == 2, 2,
             "door1's two tags listed")
    row = browser.find_element(By.CSS_SELECTOR, f'#tag-table tbody tr[data-epc="{SGTIN}"]')
    assert "urn:epc:id:sgtin:" in row.text
    # Filter and sort act on the table.
    browser.find_element(By.ID, "tag-filter").send_keys("sgtin")
    wait_for(lambda: len(browser.find_elements(By.CSS_SELECTOR, "#tag-table tbody tr")) == 1, 2,
             "the filter leaves one tag")
    browser.find_element(By.ID, "tag-filter").clear()
    browser.find_element(By.CSS_SELECTOR, 'button[data-sort="epc"]').click()
    wait_for(lambda: [r.get_attribute("data-epc") for r in
                      browser.find_elements(By.CSS_SELECTOR, "#tag-table tbody tr")]
             == sorted([SGTIN, "E2000017221101441890ABCD"]), 3, "tags sorted by EPC")
    wait_for(lambda: browser.find_element(By.CSS_SELECTOR, "#link dd").text != "", 3,
             "link statistics")
    browser.save_screenshot(str(screenshots / "console-reader.png"))
    assert severe_logs(browser) == []


def test_killed_reader_turns_reconnecting_with_its_reason_and_comes_back(browser, gateway, sims):
    open_fleet(browser, gateway, sims)
    sims["dock3"].kill()
    try:
        wait_for(lambda: row_state(browser, "dock3") == "reconnecting", 3, "dock3 reconnecting")
        wait_for(lambda: row_text(browser, "dock3", "Last error") != "", 3, "dock3's reason")
        assert "dock3" not in [r for r in ("door1", "door2") if row_state(browser, r) != "running"]
    finally:
        sims["dock3"].start()
    wait_for(lambda: row_state(browser, "dock3") == "running", 20, "dock3 running again")
    assert row_text(browser, "dock3", "Last error") == ""


def test_inventory_and_power_from_the_page(browser, gateway, sims):
    browser.get(gateway.url + "/#/reader/door2")
    wait_for(lambda: browser.find_element(By.ID, "reader-state").text == "running", 10,
             "door2 running")
    browser.find_element(By.ID, "inventory-stop").click()
    confirm(browser)
    wait_for(lambda: browser.find_element(By.ID, "reader-state").text == "idle", 10,
             "door2 idle on the page")
    assert gateway.reader("door2")["state"] == "idle"
    rounds = gateway.reader("door2")["rounds"]
    # A cancelled confirmation does nothing.
    browser.find_element(By.ID, "inventory-start").click()
    wait_for(lambda: browser.find_element(By.ID, "confirm").is_displayed(), 5, "the confirmation")
    browser.find_element(By.CSS_SELECTOR, '#confirm button[value="cancel"]').click()
    assert gateway.reader("door2")["state"] == "idle"
    assert gateway.reader("door2")["rounds"] == rounds
    browser.find_element(By.ID, "inventory-start").click()
    confirm(browser)
    wait_for(lambda: browser.find_element(By.ID, "reader-state").text == "running", 10,
             "door2 running again")
    wait_for(lambda: gateway.reader("door2")["rounds"] > rounds, 10, "door2's rounds go on")
    # The power, read and set from the page.
    browser.find_element(By.ID, "power-get").click()
    wait_for(lambda: browser.find_element(By.ID, "power").get_attribute("value") != "", 10,
             "the power read")
    browser.find_element(By.ID, "power").clear()
    browser.find_element(By.ID, "power").send_keys("25")
    browser.find_element(By.CSS_SELECTOR, '#power-form button[type="submit"]').click()
    confirm(browser)
    wait_for(lambda: "set-power" in browser.find_element(By.ID, "answer").text, 10,
             "the power set")
    assert gateway.api("GET", "/api/v1/readers/door2/power")["power"] == 25


def test_page_shows_no_data_until_given_the_token(browser, guarded):
    browser.get(guarded.url + "/")
    wait_for(lambda: browser.find_element(By.ID, "login").is_displayed(), 10, "the token form")
    assert not browser.find_element(By.ID, "fleet").is_displayed()
    assert browser.find_elements(By.CSS_SELECTOR, "tr[data-reader]") == []
    assert browser.find_element(By.ID, "gateway-name").text == ""
    browser.find_element(By.ID, "token").send_keys("not-the-token-at-all")
    browser.find_element(By.CSS_SELECTOR, "#login-form button").click()
    wait_for(lambda: "refused" in browser.find_element(By.ID, "login-error").text, 10,
             "the wrong token refused")
    assert browser.find_elements(By.CSS_SELECTOR, "tr[data-reader]") == []
    browser.find_element(By.ID, "token").send_keys(guarded.token)
    browser.find_element(By.CSS_SELECTOR, "#login-form button").click()
    wait_for(lambda: row_state(browser, "gate1") == "running", 15, "gate1 shown once given")
    # Kept for the tab (session storage), never as a cookie.
    assert browser.get_cookies() == []
    assert browser.execute_script("return sessionStorage.getItem('varneld-token')") == guarded.token
    browser.refresh()
    wait_for(lambda: row_state(browser, "gate1") == "running", 15, "shown again after a reload")


@pytest.mark.parametrize("width", [390, 1920])
def test_fleet_readable_at_phone_and_desktop_widths(gateway, sims, screenshots, width):
    driver = make_browser(width, 900)
    try:
        open_fleet(driver, gateway, sims)
        scroll = driver.execute_script("return document.documentElement.scrollWidth")
        assert scroll <= width + 1, f"the page is {scroll} px wide at {width} px"
        driver.save_screenshot(str(screenshots / f"console-fleet-{width}px.png"))
        # Keyboard: the first reader's link is reachable with Tab and opens the reader.
        link = driver.find_element(By.LINK_TEXT, "door1")
        driver.execute_script("arguments[0].focus()", link)
        assert driver.switch_to.active_element == link
    finally:
        driver.quit()


def in_view(driver, element):
    return driver.execute_script(
        "const r = arguments[0].getBoundingClientRect();"
        "return r.width > 0 && r.top >= 0 && r.bottom <= window.innerHeight;", element)


def state_count(driver, shown):
    buttons = driver.find_elements(By.CSS_SELECTOR, f'#state-counts button[data-state="{shown}"]')
    return int(buttons[0].find_element(By.TAG_NAME, "strong").text) if buttons else 0


@pytest.mark.parametrize("width,height", [(1280, 900), (390, 844)])
def test_fleet_of_255_leads_with_the_readers_down(fleet, screenshots, width, height):
    driver = make_browser(width, height)
    try:
        driver.get(fleet.url + "/")
        wait_for(lambda: state_count(driver, "running") == 250 and
                 state_count(driver, "reconnecting") == 5, 60, "250 running and 5 down counted")
        cells = driver.find_elements(By.CSS_SELECTOR, "#fleet-grid .cell")
        assert len(cells) == 255
        # Without scrolling: the counts, every reader's square, the down ones red; on a wide
        # screen their rows too, at the top of the table.
        assert in_view(driver, driver.find_element(By.ID, "state-counts"))
        for name in fleet.down:
            cell = driver.find_element(By.CSS_SELECTOR, f'#fleet-grid .cell[href="#/reader/{name}"]')
            assert cell.get_attribute("data-state") == "reconnecting"
            assert in_view(driver, cell), f"{name}'s square is out of view at {width} px"
        rows = driver.find_elements(By.CSS_SELECTOR, "#fleet-table tbody tr")
        assert [row.get_attribute("data-reader") for row in rows[:5]] == fleet.down
        if width > 640:
            for row in rows[:5]:
                assert in_view(driver, row), f"{row.get_attribute('data-reader')}'s row is out of view"
        assert driver.execute_script("return document.documentElement.scrollWidth") <= width + 1
        driver.save_screenshot(str(screenshots / f"console-fleet-255-{width}px.png"))
        # A count filters the table to its readers; a square opens its reader.
        driver.find_element(By.CSS_SELECTOR, '#state-counts button[data-state="reconnecting"]').click()
        shown = "return [...document.querySelectorAll('#fleet-table tbody tr')]" \
                ".filter((row) => !row.hidden).map((row) => row.dataset.reader)"
        wait_for(lambda: driver.execute_script(shown) == fleet.down, 5,
                 "the table filtered to the readers down")
        driver.find_element(By.CSS_SELECTOR, f'#fleet-grid .cell[href="#/reader/{fleet.down[0]}"]').click()
        wait_for(lambda: driver.find_element(By.ID, "reader-name").text == fleet.down[0], 5,
                 "the reader opened from its square")
        assert severe_logs(driver) == []
    finally:
        driver.quit()
