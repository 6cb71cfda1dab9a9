// A modal question with two buttons, on the native <dialog> element (focus
// is trapped in it and Escape answers "no"). The safe answer has the focus,
// so Enter right away declines; Tab moves to the other answer, which Enter
// then gives.
import {h} from './dom.js';

// Resolves true only when the operator picks `yes`. `question` is what is
// asked; `consequence` says in words what "yes" will do. `danger` marks the
// "yes" button as an action that cannot be taken back.
export function confirmAction({question, consequence, yes, no, danger = true}) {
  return new Promise((resolve) => {
    const yesButton = h('button', {type: 'submit', value: 'yes', class: danger ? 'danger' : null},
      yes);
    const noButton = h('button', {type: 'submit', value: 'no', class: 'secondary'}, no);
    const dialog = h('dialog', {class: 'confirm', 'aria-labelledby': 'confirm-question',
                                'aria-describedby': consequence ? 'confirm-consequence' : null},
      h('form', {method: 'dialog'},
        h('p', {id: 'confirm-question', class: 'question'}, question),
        consequence ? h('p', {id: 'confirm-consequence'}, consequence) : null,
        h('div', {class: 'actions'}, noButton, yesButton)));
    dialog.addEventListener('close', () => {
      resolve(dialog.returnValue === 'yes');
      dialog.remove();
    });
    document.body.append(dialog);
    dialog.showModal();
    noButton.focus();
  });
}
