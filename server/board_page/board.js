// The board's page: the newest rounds' posts by topic, followed as new
// rounds are published (the round list is asked for every kPollMs).
// Every post and topic is put into the page as text (textContent), never
// as markup, whatever it holds.
"use strict";

const kPollMs = 500;
const kShownRounds = 10;

const roundsEl = document.getElementById("rounds");
const statusEl = document.getElementById("status");
const shown = new Map(); // round number -> its section

function element(tag, className, text) {
  const el = document.createElement(tag);
  if (className) el.className = className;
  if (text !== undefined) el.textContent = String(text);
  return el;
}

function roundSection(round) {
  const section = element("section", "round");
  section.id = "round-" + round.round;
  section.dataset.round = String(round.round);
  section.appendChild(element("h2", "", "Round " + round.round));
  section.appendChild(element("p", "counts",
    round.time + " · " + round.posts + " posts from " + round.writers + " writers · " +
    round.rowsInUse + " of " + round.rows + " rows in use" +
    (round.garbledRows ? " · " + round.garbledRows + " garbled" : "")));
  if (round.topics.length === 0) section.appendChild(element("p", "empty", "No posts."));
  for (const topic of round.topics) {
    const block = element("div", "topic");
    block.appendChild(element("h3", "", topic.topic));
    const list = element("ul", "posts");
    for (const post of topic.posts) list.appendChild(element("li", "post", post.text));
    block.appendChild(list);
    section.appendChild(block);
  }
  return section;
}

async function fetchJson(path) {
  const answer = await fetch(path, { cache: "no-store", credentials: "omit" });
  if (!answer.ok) throw new Error(path + ": " + answer.status);
  return answer.json();
}

// Shows the newest kShownRounds rounds of the list, newest first, fetching
// the posts of those not shown yet; drops the others.
async function show(list) {
  const wanted = list.rounds.slice(0, kShownRounds).map((r) => r.round);
  for (const [number, section] of shown) {
    if (!wanted.includes(number)) {
      section.remove();
      shown.delete(number);
    }
  }
  const missing = wanted.filter((number) => !shown.has(number));
  const fetched = await Promise.all(missing.map((number) => fetchJson("/api/rounds/" + number)));
  for (const round of fetched) shown.set(round.round, roundSection(round));
  wanted.forEach((number, i) => {
    const section = shown.get(number);
    if (roundsEl.children[i] !== section) roundsEl.insertBefore(section, roundsEl.children[i] || null);
  });
  statusEl.textContent = list.rounds.length === 0 ? "No round published yet." :
    list.rounds.length + " rounds kept; the newest is round " + list.rounds[0].round + ".";
}

async function poll() {
  try {
    await show(await fetchJson("/api/rounds"));
  } catch (error) {
    statusEl.textContent = "The board cannot be reached (" + error.message + "); trying again.";
  }
  setTimeout(poll, kPollMs);
}

poll();
